// kill -9 while the installed bot trades live on the simulated terminal, again and again
// at moments spread at random (from a fixed seed), then one last start: every trade the
// broker made has exactly one journal row, and every row ends with the close the broker's deals give (exit price and
// P/L), never "Broker close (details unavailable)". The simulated terminal keeps its
// account in the data folder as a broker keeps it on its server, so a restart finds the
// positions and deals that were there when the process died.
//
// The bot's indicators are set so short that the simulated terminal's history (the same
// for every start) ends on a BUY signal: every run that is started and holds no BUY
// buys at once, and a stop loss a few points away closes it within seconds.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR;
// ORVIK_KILLS sets the number of kills (20).
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { apiOk, cleanEnv, dataDirOf, installBot, readText, startBot, stopBot, writeSettings } from './support.mjs';

const KILLS = Number(process.env.ORVIK_KILLS || 20);
const MAGIC = 50014;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-kill-'));
const env = cleanEnv(tmp, { ORVIK_TERMINAL: 'sim' });
const dataDir = dataDirOf(env);
const accountFile = path.join(dataDir, 'sim_account.json');
const logFile = path.join(dataDir, 'logs', 'bot.log');

let exe = '';
let bot = null;

after(async () => {
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Uniform draws in [0, 1) from a fixed seed (mulberry32): the kill moments are spread
// over the run but the same on every run, so a failure can be repeated.
function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The broker's side as the simulated terminal keeps it.
function account() {
  const text = readText(accountFile);
  return text ? JSON.parse(text) : { positions: [], deals: [] };
}

const request = (route, body) => apiOk(bot.url, route, body);

describe('kill -9 while trading live on the simulated terminal', () => {
  let openAtKill = 0;
  let kills = 0;

  it(`survives ${KILLS} kills at random moments`, async () => {
    exe = installBot(path.join(tmp, 'prefix'));
    writeSettings(dataDir, {
      dry_run: false, stop_loss_points: 40, take_profit_points: 40, cooldown_candles: 0,
      max_trades_per_day: 100000, daily_loss_limit: 1e6, daily_profit_target: 1e6, poll_interval_ms: 200,
      indicators: { rsi_period: 2, ema_fast: 1, ema_slow: 2 },
    });
    const random = seededRandom(50014);
    const delays = [];
    // Until a kill has found a position open, each waits for one at the broker (a stop
    // may still close it first, then the next one tries again): that case is met whatever
    // moments the others fall on and however slowly the machine trades.
    for (let k = 0; k < KILLS || (openAtKill === 0 && k < KILLS + 10); ++k) {
      bot = await startBot(exe, env);
      const started = Date.now();
      await request('/api/action', { action: 'start' });
      if (openAtKill === 0) {
        await bot.waitFor('a position open at the broker', () => account().positions.some((p) => p.magic === MAGIC),
          30000, 20);
        delays.push(`${Date.now() - started} (a position open)`);
      } else {
        const delay = Math.round(200 + random() * 3300);
        delays.push(delay);
        await sleep(delay);
      }
      const exited = new Promise((r) => bot.proc.once('exit', r));
      bot.proc.kill('SIGKILL');
      await exited;
      bot = null;
      kills += 1;
      openAtKill += account().positions.filter((p) => p.magic === MAGIC).length;
    }
    console.log(`kill moments (ms after start): ${delays.join(' ')}`);
  });

  it('completes every journal row with the broker\'s close on the next start', async () => {
    bot = await startBot(exe, env);
    await bot.waitFor('a first snapshot', async () => (await request('/api/state')).ok);
    // Not started: the bot only reconciles, as on every tick; what is still open closes now.
    await request('/api/action', { action: 'close_all' });
    const rows = await bot.waitFor('every row closed and nothing open at the broker', async () => {
      const history = await request('/api/history');
      return history.every((r) => r.time_close) && account().positions.length === 0 ? history : null;
    }, 20000);
    await stopBot(bot);
    assert.equal(bot.proc.exitCode, 0, 'the last run did not end cleanly');
    bot = null;

    // The broker's closes: each position's out deals, P/L as profit + swap + commission.
    const closes = new Map();
    const opened = [];
    for (const d of account().deals) {
      if (d.entry === 0 && d.magic === MAGIC) opened.push(d.position_id);
      if (d.entry !== 1) continue;
      const c = closes.get(d.position_id) || { price: 0, profit: 0 };
      closes.set(d.position_id, { price: d.price, profit: c.profit + d.profit + d.swap + d.commission });
    }
    const tickets = rows.map((r) => r.ticket);
    const duplicates = tickets.length - new Set(tickets).size;
    const complete = rows.filter((r) => {
      const c = closes.get(r.ticket);
      return c && Math.abs(r.exit - c.price) < 1e-9 && Math.abs(r.profit - c.profit) < 0.005;
    });
    const unavailable = rows.filter((r) => r.reason === 'Broker close (details unavailable)');
    const unjournaled = opened.filter((t) => !tickets.includes(t));
    console.log(`kills ${kills}, positions open at a kill ${openAtKill}, trades at the broker ${opened.length}, ` +
      `journal rows ${rows.length}, completed with the broker's close ${complete.length}, duplicates ${duplicates}, ` +
      `broker trades without a row ${unjournaled.length}`);

    assert.ok(openAtKill > 0, 'no kill came while a position was open');
    assert.deepEqual(unavailable.map((r) => r.ticket), [], 'rows closed without the broker\'s details');
    assert.equal(complete.length, rows.length, JSON.stringify(rows.filter((r) => !complete.includes(r)), null, 1));
    assert.equal(duplicates, 0, `tickets journaled twice: ${tickets}`);
    assert.deepEqual(unjournaled, [], 'trades at the broker without a journal row');
    // Every run's lines: the whole log file, not only the last run's part.
    assert.doesNotMatch(readText(logFile), /Reconciled missing ticket/);
  });

  it('refuses to start on a damaged account file and leaves it as it is', () => {
    const text = readText(accountFile);
    const damaged = text.slice(0, Math.floor(text.length / 2));
    fs.writeFileSync(accountFile, damaged);
    const run = spawnSync(exe, ['--browser', '--host', '127.0.0.1', '--port', '0'],
      { env: { BROWSER: 'true', ...env }, encoding: 'utf8', timeout: 20000 });
    assert.equal(run.status, 1, `the bot ran on a damaged account (${run.signal ?? run.status}):\n${run.stderr}`);
    assert.match(run.stderr, new RegExp(`cannot load the simulated account ${accountFile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: `));
    assert.match(run.stderr, /move it away to start with a fresh account/);
    assert.match(readText(logFile), /CRITICAL.*cannot load the simulated account/);
    assert.equal(readText(accountFile), damaged);
  });
});
