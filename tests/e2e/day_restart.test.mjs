// A restart of the installed bot between two paper trades of the same day: the bot is
// stopped with SIGTERM as a service manager stops it and started again on the same data
// folder. The day's tally comes back from the journal (a loss limit reached before the
// restart still holds after it), paper tickets go on after the journal's highest, and
// "Reset limits" and a settings save still clear the day.
//
// The candles come from the stand-in MetaTrader5 module behind the Python worker and
// carry a BUY signal by the bot's own indicators, so every run that is started and not
// held back by a limit opens a paper BUY at once; the module's price stands still, so
// each trade closed by the user loses exactly its spread.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { signalBars } from './signal_bars.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..', '..');
const BUILD_DIR = path.resolve(process.env.ORVIK_BUILD_DIR || path.join(SOURCE_DIR, 'build'));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-restart-'));
const prefix = path.join(tmp, 'prefix');
const localAppData = path.join(tmp, 'local');
const dataDir = path.join(localAppData, 'OrvikBotTrader');
const barsFile = path.join(tmp, 'bars.csv');
const bars = signalBars();
const LAST_CLOSE = Number(bars[bars.length - 1][3]);
const SPREAD = 0.3;  // the module's 30 points of 0.01
const LOSS = '-6.00';  // 0.30 on 0.2 lots at the paper factor of 100
const BLOCKED = 'Signal BUY blocked: Daily loss limit reached';

let bot = null;  // { child, output, url, exited }

function readLog() {
  try {
    return fs.readFileSync(path.join(dataDir, 'logs', 'bot.log'), 'utf8');
  } catch {
    return '';
  }
}

async function waitFor(what, fn, timeoutMs = 20000, everyMs = 100) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}\n--- log ---\n${readLog().slice(-4000)}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function botEnv() {
  const env = { ...process.env };
  for (const k of ['APPDATA', 'DISPLAY', 'WAYLAND_DISPLAY', 'ORVIK_TELEGRAM_BOT_TOKEN', 'ORVIK_BRIDGE_TOKEN',
    'ORVIKBOT_MAIL_DIR', 'ORVIK_MT5_MODULE', 'ORVIK_STANDIN_SIM', 'ORVIK_STANDIN_STALL', 'ORVIK_STANDIN_ORDERS']) delete env[k];
  return Object.assign(env, {
    LOCALAPPDATA: localAppData,
    HOME: path.join(tmp, 'home'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    BROWSER: 'true',
    TZ: 'UTC',
    ORVIK_TERMINAL: 'python',
    ORVIK_MT5_PYTHON: '/usr/bin/python3',
    PYTHONPATH: path.join(SOURCE_DIR, 'tests', 'terminal', 'python'),
    PYTHONDONTWRITEBYTECODE: '1',
    ORVIK_STANDIN_BARS: barsFile,
  });
}

// Starts the installed bot on the data folder and returns once its dashboard answers
// with a first snapshot. Each run prints a dashboard address of its own.
async function startBot() {
  const child = spawn(path.join(prefix, 'bin', 'OrvikBotTrader'), ['--browser', '--host', '127.0.0.1', '--port', '0'],
    { env: botEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, output: '', url: null };
  child.stdout.on('data', (d) => { run.output += d; });
  child.stderr.on('data', (d) => { run.output += d; });
  run.exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve(code ?? sig)));
  const address = () => {
    const m = run.output.match(/dashboard ->\s+(http:\/\/127\.0\.0\.1:(\d+))\/?/);
    return m && Number(m[2]) > 0 ? m[1] : null;
  };
  run.url = await Promise.race([
    waitFor('the dashboard address', address, 30000),
    run.exited.then((why) => { throw new Error(`the bot exited (${why}) before serving:\n${run.output}`); }),
  ]);
  bot = run;
  await waitFor('a first snapshot', async () => (await state()).ok);
  return run;
}

async function stopBot() {
  bot.child.kill('SIGTERM');
  const code = await Promise.race([bot.exited, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
  assert.equal(code, 0, `SIGTERM ended the bot with ${code}\n${bot.output}`);
  bot = null;
}

async function getJson(route) {
  const r = await fetch(bot.url + route, { cache: 'no-store' });
  assert.equal(r.status, 200, `${route} answered ${r.status}`);
  return r.json();
}
const state = () => getJson('/api/state');
const history = () => getJson('/api/history');

async function post(route, body) {
  const r = await fetch(bot.url + route, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: r.status, body: await r.json() };
}
async function action(name) {
  const r = await post('/api/action', { action: name });
  assert.deepEqual(r, { status: 200, body: { ok: true } }, `action ${name}`);
}

// The state's day tally and limits, the members a restart must keep.
const tally = (s) => ({ trades_today: s.trades_today, day_profit: s.day_profit, halted: s.halted,
  risk_reason: s.risk_reason });

// Waits for the state to show the tally `want` (the halt is read at once, the day's
// profit and the risk reason from the next tick's snapshot).
async function tallyShows(want) {
  let last = null;
  try {
    await waitFor('the day\'s tally', async () => {
      last = tally(await state());
      return JSON.stringify(last) === JSON.stringify(want);
    }, 10000);
  } catch {
    assert.deepEqual(last, want);
  }
}

// Opens a paper BUY from the candles' signal and closes it by hand; returns its closed row.
async function tradeOnce(ticket) {
  const s = await waitFor(`paper BUY #${ticket}`, async () => {
    const st = await state();
    return st.positions.length === 1 && st;
  });
  assert.deepEqual(s.positions.map((p) => [p.ticket, p.type, p.price_open]), [[ticket, 'BUY', LAST_CLOSE + SPREAD]]);
  await action('close_all');
  return waitFor(`#${ticket} closed in the journal`, async () => (await history()).find((r) => r.ticket === ticket && r.time_close));
}

before(() => {
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  fs.writeFileSync(barsFile, bars.map((r) => r.join(',')).join('\n') + '\n');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'home'), { recursive: true });
  const settings = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config', 'settings.dist.json'), 'utf8'));
  // One manual close (-6.00) reaches the loss limit of 5.
  Object.assign(settings, { symbol: 'Crash 500 Index', timeframe: 'M1', dry_run: true, candle_count: 300,
    daily_loss_limit: 5, poll_interval_ms: 200 });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
});

after(async () => {
  if (bot && bot.child.exitCode === null) {
    bot.child.kill('SIGKILL');
    await bot.exited;
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('a restart between two trades of the same day', () => {
  let before = null;  // the tally as the first run left it

  it('the first run trades once, loses its spread and halts for the day', async () => {
    await startBot();
    await action('start');
    const row = await tradeOnce(100001);
    assert.equal(row.profit.toFixed(2), LOSS);
    assert.equal(row.reason, 'Manual close (web)');
    before = { trades_today: 1, day_profit: -6, halted: true, risk_reason: 'Daily loss limit reached' };
    await tallyShows(before);
    await stopBot();
  });

  it('after SIGTERM and a new start on the same folder the day and its halt are as they were', async () => {
    await startBot();
    assert.deepEqual(tally(await state()), before, 'before the bot is started');
    await action('start');
    // The candles still carry the BUY this process has not acted on: the halt alone stops it.
    const s = await waitFor('the signal blocked by the halt', async () => {
      const st = await state();
      return st.logs.includes(BLOCKED) && st;
    });
    assert.deepEqual(tally(s), before);
    assert.deepEqual(s.positions, []);
    assert.deepEqual((await history()).map((r) => r.ticket), [100001], 'the journal holds the first trade only');
    assert.match(readLog(), /Today so far from the journal: 1 entries, 1 closes, P\/L=-6\.00/);
  });

  it('Reset limits clears the restored day and the next ticket follows the journal\'s highest', async () => {
    await action('reset_limits');
    // The candle refused under the halt is not taken again; a new Start takes it afresh
    // instead of waiting for the next candle.
    await action('stop');
    await action('start');
    const row = await tradeOnce(100002);
    assert.equal(row.profit.toFixed(2), LOSS);
    // One trade after the reset counts as the first of the day.
    await tallyShows(before);
    const tickets = (await history()).map((r) => r.ticket);
    assert.deepEqual(tickets, [100002, 100001], 'no ticket repeated');
  });

  it('a settings save starts a clean tally, and tickets still go on', async () => {
    const shown = (await getJson('/api/settings')).config;
    assert.deepEqual(await post('/api/settings', { config: shown }), { status: 200, body: { ok: true } });
    await tallyShows({ trades_today: 0, day_profit: 0, halted: false, risk_reason: 'OK' });
    assert.equal((await state()).status, 'IDLE');
    await action('start');
    const row = await tradeOnce(100003);
    assert.equal(row.profit.toFixed(2), LOSS);
    assert.deepEqual((await history()).map((r) => r.ticket), [100003, 100002, 100001]);
    await stopBot();
  });
});
