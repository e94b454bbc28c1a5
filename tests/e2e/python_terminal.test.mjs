// The installed bot trading live through the Python worker backend: ORVIK_TERMINAL=python,
// Debian's Python as the interpreter and the stand-in MetaTrader5 module on PYTHONPATH.
// The dashboard in Chromium shows the module's account, and after Start the BUY signal
// that the module's candles carry reaches the module's order_send.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { signalBars } from './signal_bars.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..', '..');
const BUILD_DIR = path.resolve(process.env.ORVIK_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
const SCREENS = path.join(BUILD_DIR, 'e2e-screens');
const CHROMIUM = process.env.ORVIK_CHROMIUM || '/usr/bin/chromium';
const PYTHON = '/usr/bin/python3';  // Debian's, with python3-numpy

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-python-'));
const prefix = path.join(tmp, 'prefix');
const localAppData = path.join(tmp, 'local');
const dataDir = path.join(localAppData, 'OrvikBotTrader');
const barsFile = path.join(tmp, 'bars.csv');
const ordersFile = path.join(tmp, 'orders.jsonl');

let bot = null;
let botOutput = '';
let baseUrl = '';
let context = null;
let page = null;

function readLog() {
  try {
    return fs.readFileSync(path.join(dataDir, 'logs', 'bot.log'), 'utf8');
  } catch {
    return '';
  }
}

function findAddress() {
  const text = botOutput + '\n' + readLog();
  const m = text.match(/dashboard (?:->|ready at)\s+(http:\/\/127\.0\.0\.1:(\d+))\/?/);
  return m && Number(m[2]) > 0 ? m[1] : null;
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

function orders() {
  try {
    return fs.readFileSync(ordersFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

before(async () => {
  fs.mkdirSync(SCREENS, { recursive: true });
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  const exe = path.join(prefix, 'bin', 'OrvikBotTrader');
  assert.ok(fs.existsSync(exe), `no installed program at ${exe}`);
  assert.ok(fs.existsSync(path.join(prefix, 'share', 'OrvikBotTrader', 'terminal', 'mt5_worker.py')),
    'the worker script was not installed with the resources');

  // The candles must carry the signal by the bot's own indicators, or the rest proves nothing.
  const rows = signalBars();
  const t0 = 1714564800;
  const candles = path.join(tmp, 'candles.csv');
  fs.writeFileSync(candles, 'time,open,high,low,close,tick_volume\n' + rows.map((r, i) =>
    [new Date((t0 + i * 60) * 1000).toISOString().slice(0, 19), ...r, 10].join(',')).join('\n') + '\n');
  const indicators = path.join(tmp, 'indicators.csv');
  execFileSync(path.join(prefix, 'bin', 'orvik-backtest'), [candles, '--indicators', indicators], { stdio: 'ignore' });
  const ind = fs.readFileSync(indicators, 'utf8').trim().split('\n').slice(1).map((l) => l.split(',').map(Number));
  const [, , prevFast, prevSlow] = ind[297];
  const [, rsi, fast, slow] = ind[298];
  assert.ok(prevFast <= prevSlow && fast > slow && rsi > 50, `no BUY crossover on the newest closed bar: ${ind[297]} / ${ind[298]}`);
  fs.writeFileSync(barsFile, rows.map((r) => r.join(',')).join('\n') + '\n');

  // Live settings for the module's symbol.
  fs.mkdirSync(dataDir, { recursive: true });
  const settings = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config', 'settings.dist.json'), 'utf8'));
  Object.assign(settings, { symbol: 'Crash 500 Index', timeframe: 'M1', dry_run: false, candle_count: 300,
    stop_loss_points: 200, take_profit_points: 300, spread_limit: 150 });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));

  const env = { ...process.env };
  for (const k of ['APPDATA', 'DISPLAY', 'WAYLAND_DISPLAY', 'ORVIK_TELEGRAM_BOT_TOKEN', 'ORVIK_BRIDGE_TOKEN',
    'ORVIKBOT_MAIL_DIR', 'ORVIK_MT5_MODULE', 'ORVIK_STANDIN_SIM', 'ORVIK_STANDIN_STALL']) delete env[k];
  Object.assign(env, {
    LOCALAPPDATA: localAppData,
    HOME: path.join(tmp, 'home'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    BROWSER: 'true',
    TZ: 'UTC',
    ORVIK_TERMINAL: 'python',
    ORVIK_MT5_PYTHON: PYTHON,
    PYTHONPATH: path.join(SOURCE_DIR, 'tests', 'terminal', 'python'),
    PYTHONDONTWRITEBYTECODE: '1',
    ORVIK_STANDIN_BARS: barsFile,
    ORVIK_STANDIN_ORDERS: ordersFile,
  });
  fs.mkdirSync(env.HOME, { recursive: true });
  bot = spawn(exe, ['--browser', '--host', '127.0.0.1', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  bot.stdout.on('data', (d) => { botOutput += d; });
  bot.stderr.on('data', (d) => { botOutput += d; });
  const exited = new Promise((resolve) => bot.once('exit', (code, sig) => resolve(`exited (${code ?? sig})`)));
  baseUrl = await Promise.race([
    waitFor('the dashboard address', findAddress, 30000),
    exited.then((why) => { throw new Error(`the bot ${why} before serving:\n${botOutput}`); }),
  ]);

  const profile = fs.mkdtempSync(path.join(tmp, 'chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(20000);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (bot && bot.exitCode === null) {
    bot.kill('SIGTERM');
    await new Promise((r) => { const t = setTimeout(() => { bot.kill('SIGKILL'); r(); }, 5000); bot.once('exit', () => { clearTimeout(t); r(); }); });
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the Python worker', () => {
  it('the dashboard shows the account of the MetaTrader5 module', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForFunction(() => document.querySelector('#acc-login').textContent.trim() === '80012345');
    assert.equal((await page.textContent('#acc-server')).trim(), 'StandIn-Demo');
    assert.equal((await page.textContent('#acc-name')).trim(), 'Stand-in Trader');
    assert.equal(await page.isVisible('#simulated'), false);
    await page.screenshot({ path: path.join(SCREENS, 'python-01-account.png'), fullPage: true });
    const log = readLog();
    assert.match(log, /\| mt5 \| mt5 worker started \(pid \d+\)/);
    assert.match(log, /\| mt5 \| worker: mt5 worker: MetaTrader5 imported/);
    // The module prints at initialize; that went to the log, not into an answer.
    assert.match(log, /\| mt5 \| worker: MetaTrader5 stand-in: initialize/);
  });

  it('after Start the BUY signal reaches order_send with the bot\'s request', async () => {
    await page.click('#btn-start');
    await page.waitForSelector('#status[data-status="RUNNING"]', { timeout: 40000 });
    const [order] = await waitFor('an order at the module', () => orders().length && orders(), 30000);
    assert.equal(order.action, 1);
    assert.equal(order.symbol, 'Crash 500 Index');
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.equal(order.volume, 0.2);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    // The position the module opened is the one the dashboard lists.
    await waitFor('the open position on the page', async () => {
      const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
      return state.positions && state.positions.some((p) => p.type === 'BUY');
    }, 20000);
    await page.screenshot({ path: path.join(SCREENS, 'python-02-order.png'), fullPage: true });
  });

  it('on a phone the position row keeps side, lot, open, profit and its close button on screen', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload();
    await page.waitForSelector('#positions-table tr[data-ticket]');
    const row = page.locator('#positions-table tr[data-ticket]').first();
    await row.scrollIntoViewIfNeeded();
    const cells = { side: 2, lot: 3, open: 4, profit: 7, close: 9 };
    for (const [name, n] of Object.entries(cells)) {
      const box = await row.locator(`td:nth-child(${n})`).boundingBox();
      assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= 390, `${name} off screen: ${JSON.stringify(box)}`);
    }
    for (const sel of ['#status', '#mode', '#connected']) {
      const box = await page.locator(sel).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${sel} off screen`);
    }
    await page.screenshot({ path: path.join(SCREENS, 'python-03-phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1400, height: 900 });
  });

  it('the open position shows its stop loss and take profit on the chart and closes only on a second click', async () => {
    const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
    const pos = state.positions.find((p) => p.type === 'BUY');
    await page.waitForFunction((want) => (document.querySelector('#chart').dataset.priceLines || '') === want,
      `open:${pos.price_open} sl:${pos.sl} tp:${pos.tp}`);
    assert.equal(await page.isDisabled('#btn-close-all'), false, 'Close all is off with a position open');

    const sent = [];
    page.on('request', (req) => {
      if (req.method() === 'POST' && req.url() === baseUrl + '/api/action') sent.push(JSON.parse(req.postData()));
    });
    const close = page.locator(`#positions-table button.close-position[data-ticket="${pos.ticket}"]`);
    await close.click();
    assert.equal(await close.textContent(), 'Confirm close');
    await page.screenshot({ path: path.join(SCREENS, 'python-04-confirm-close.png'), fullPage: true });
    await page.waitForTimeout(300);
    assert.deepEqual(sent, [], 'the first click closed a live position');
    await close.click();
    await waitFor('the close request', () => sent.length > 0, 10000);
    assert.deepEqual(sent, [{ action: 'close_position', ticket: pos.ticket }]);

    // The closed trade reaches the journal, and the history's figures are drawn from it.
    const closed = await waitFor('the closed trade in the journal', async () => {
      const rows = await (await fetch(baseUrl + '/api/history', { cache: 'no-store' })).json();
      return rows.find((r) => r.ticket === pos.ticket && r.time_close);
    }, 20000);
    await page.click('#btn-history-refresh');
    await page.waitForFunction(() => document.querySelector('#hist-trades').textContent === '1');
    const fmt = (x) => x.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    const expected = closed.profit > 0
      ? { pf: 'no losses', dd: '0.00' }
      : { pf: '0.00', dd: fmt(closed.profit) };
    assert.equal(await page.textContent('#hist-profit-factor'), expected.pf);
    assert.equal(await page.textContent('#hist-drawdown'), expected.dd);
    assert.match(await page.textContent('#history-days'), new RegExp(String(closed.time_close).slice(0, 10)));
    assert.equal(await page.getAttribute('#history-equity', 'data-points'), '1');
    assert.equal(await page.isVisible('#history-equity'), true);
    await page.locator('#history-card').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SCREENS, 'python-05-history.png') });
  });
});
