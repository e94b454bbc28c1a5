// The installed bot trading live through its bridge: mt5_bridge.enabled on, dry run off,
// ORVIK_BRIDGE_TOKEN set, and a scripted agent on the npm `ws` client that serves a
// simulated account. The dashboard in Chromium shows the agent's account, the health
// route shows the attached agent's telemetry, and after Start the BUY signal that the
// agent's candles carry reaches the agent as mt5.order_send.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocket } from 'ws';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..', '..');
const BUILD_DIR = path.resolve(process.env.ORVIK_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
const SCREENS = path.join(BUILD_DIR, 'e2e-screens');
const CHROMIUM = process.env.ORVIK_CHROMIUM || '/usr/bin/chromium';
const TOKEN = 'e2e-ws-agent-token-51d0';
const SYMBOL = 'Crash 500 Index';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-bridge-'));
const prefix = path.join(tmp, 'prefix');
const localAppData = path.join(tmp, 'local');
const dataDir = path.join(localAppData, 'OrvikBotTrader');

let bot = null;
let botOutput = '';
let baseUrl = '';
let context = null;
let page = null;
let agent = null;
let telemetryTimer = null;

// 300 M1 bars, oldest first, the last one forming: a long slide whose bounces thin out
// (so the RSI's fast EMA sinks under its slow EMA), then one strong bar up as the newest
// closed bar, which turns the fast EMA above the slow one with the RSI far above 50.
function signalBars() {
  const rows = [];
  let price = 2900;
  for (let i = 0; i < 300; i++) {
    const open = price;
    let close;
    if (i === 298) close = open + 25;
    else if (i === 299) close = open;
    else if (i < 200) close = open + (i % 3 === 2 ? 0.6 : -0.5);
    else close = open + (i % 4 === 3 ? 0.6 : -0.5);
    close = Math.round(close * 100) / 100;
    rows.push([open, Math.max(open, close) + 0.1, Math.min(open, close) - 0.1, close].map((x) => Number(x.toFixed(2))));
    price = close;
  }
  return rows;
}

// The simulated account the agent serves: one symbol, the bars above, market orders that
// open positions. Answers take the JSON forms of the terminal's records.
class Account {
  constructor(bars) {
    this.bars = bars;
    this.positions = [];
    this.orders = [];
    this.nextTicket = 9100001;
  }
  now() { return Math.floor(Date.now() / 1000); }
  bid() { return this.bars[this.bars.length - 1][3]; }
  ask() { return Math.round((this.bid() + 0.30) * 100) / 100; }
  account() {
    return { login: 80077001, trade_mode: 0, leverage: 500, balance: 10000.0, credit: 0.0, profit: 0.0,
      equity: 10000.0, margin: 0.0, margin_free: 10000.0, name: 'Bridge Trader', server: 'BridgeSim-Demo',
      currency: 'USD', company: 'Orvik Sim' };
  }
  terminal() { return { connected: true, trade_allowed: true, build: 4000, name: 'MetaTrader 5' }; }
  symbol(name) {
    if (name !== SYMBOL) return null;
    return { name: SYMBOL, visible: true, select: true, digits: 2, point: 0.01, spread: 30, trade_mode: 4,
      trade_exemode: 2, trade_stops_level: 10, filling_mode: 3, volume_min: 0.2, volume_step: 0.01,
      volume_max: 50.0, bid: this.bid(), ask: this.ask() };
  }
  tick(name) {
    if (name !== SYMBOL) return null;
    const t = this.now();
    return { time: t, bid: this.bid(), ask: this.ask(), last: 0.0, volume: 0, time_msc: t * 1000, flags: 6, volume_real: 0.0 };
  }
  rates(name, timeframe, start, count) {
    if (name !== SYMBOL || timeframe !== 1) return null;
    const total = this.bars.length;
    const newest = Math.floor(this.now() / 60) * 60;
    const end = Math.max(0, total - start);
    const begin = Math.max(0, end - count);
    const out = [];
    for (let i = begin; i < end; i++) {
      const [open, high, low, close] = this.bars[i];
      out.push({ time: newest - (total - 1 - i) * 60, open, high, low, close, tick_volume: 10, spread: 30, real_volume: 0 });
    }
    return out;
  }
  positionsOf(symbol) {
    return this.positions.filter((p) => !symbol || p.symbol === symbol);
  }
  send(request) {
    this.orders.push(request);
    const ticket = this.nextTicket++;
    const price = request.type === 0 ? this.ask() : this.bid();
    if (request.position) {
      this.positions = this.positions.filter((p) => p.ticket !== request.position);
    } else {
      this.positions.push({ ticket, time: this.now(), type: request.type, magic: request.magic, identifier: ticket,
        volume: request.volume, price_open: price, sl: request.sl || 0, tp: request.tp || 0, price_current: price,
        swap: 0.0, profit: 0.0, symbol: request.symbol, comment: request.comment || '' });
    }
    return { retcode: 10009, deal: ticket, order: ticket, volume: request.volume, price, bid: this.bid(), ask: this.ask(),
      comment: 'Request executed', request_id: 1, retcode_external: 0, request };
  }
  answer(method, p) {
    switch (method) {
      case 'initialize': return true;
      case 'shutdown': return true;
      case 'terminal_info': return this.terminal();
      case 'account_info': return this.account();
      case 'symbol_info': return this.symbol(p.symbol);
      case 'symbol_select': return p.symbol === SYMBOL;
      case 'symbol_info_tick': return this.tick(p.symbol);
      case 'copy_rates_from_pos': return this.rates(p.symbol, p.timeframe ?? 1, p.start ?? 0, p.count ?? 100);
      case 'positions_get': return this.positionsOf(p.symbol);
      case 'orders_get': return [];
      case 'order_send': return this.send(p.request);
      case 'history_deals_get': return [];
      case 'last_error': return [1, 'Success'];
      default: throw new Error(`unknown method ${method}`);
    }
  }
}

const account = new Account(signalBars());
const requests = [];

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

// The agent: auth first, then one answer per request and telemetry every second.
function startAgent(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    let authed = false;
    ws.on('open', () => ws.send(JSON.stringify({ type: 'auth', token: TOKEN })));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString('utf8'));
      if (!authed) {
        if (msg.type !== 'auth_ok') return reject(new Error('refused: ' + JSON.stringify(msg)));
        authed = true;
        const telemetry = () => ws.send(JSON.stringify({ type: 'telemetry', data: {
          account: account.account(), terminal: account.terminal(), positions: account.positionsOf(''),
          last_error: [1, 'Success'] } }));
        telemetry();
        telemetryTimer = setInterval(telemetry, 1000);
        return resolve(ws);
      }
      if (msg.id === undefined || msg.id === null) return;
      requests.push(msg);
      const name = msg.method.slice(msg.method.indexOf('.') + 1);
      try {
        ws.send(JSON.stringify({ id: msg.id, result: account.answer(name, msg.params || {}) }));
      } catch (err) {
        ws.send(JSON.stringify({ id: msg.id, error: String(err.message) }));
      }
    });
    ws.on('error', reject);
  });
}

before(async () => {
  fs.mkdirSync(SCREENS, { recursive: true });
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  const exe = path.join(prefix, 'bin', 'OrvikBotTrader');
  assert.ok(fs.existsSync(exe), `no installed program at ${exe}`);

  // The candles must carry the signal by the bot's own indicators, or the rest proves nothing.
  const t0 = 1714564800;
  const candles = path.join(tmp, 'candles.csv');
  fs.writeFileSync(candles, 'time,open,high,low,close,tick_volume\n' + account.bars.map((r, i) =>
    [new Date((t0 + i * 60) * 1000).toISOString().slice(0, 19), ...r.map((x) => x.toFixed(2)), 10].join(',')).join('\n') + '\n');
  const indicators = path.join(tmp, 'indicators.csv');
  execFileSync(path.join(prefix, 'bin', 'orvik-backtest'), [candles, '--indicators', indicators], { stdio: 'ignore' });
  const ind = fs.readFileSync(indicators, 'utf8').trim().split('\n').slice(1).map((l) => l.split(',').map(Number));
  const [, , prevFast, prevSlow] = ind[297];
  const [, rsi, fast, slow] = ind[298];
  assert.ok(prevFast <= prevSlow && fast > slow && rsi > 50, `no BUY crossover on the newest closed bar: ${ind[297]} / ${ind[298]}`);

  // Live settings through the bridge.
  fs.mkdirSync(dataDir, { recursive: true });
  const settings = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config', 'settings.dist.json'), 'utf8'));
  Object.assign(settings, { symbol: SYMBOL, timeframe: 'M1', dry_run: false, candle_count: 300,
    stop_loss_points: 200, take_profit_points: 300, spread_limit: 150 });
  settings.mt5_bridge = { ...(settings.mt5_bridge || {}), enabled: true };
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));

  const env = { ...process.env };
  for (const k of ['APPDATA', 'DISPLAY', 'WAYLAND_DISPLAY', 'ORVIK_TELEGRAM_BOT_TOKEN', 'ORVIK_TERMINAL',
    'ORVIK_MT5_PYTHON', 'ORVIKBOT_MAIL_DIR']) delete env[k];
  Object.assign(env, {
    LOCALAPPDATA: localAppData,
    HOME: path.join(tmp, 'home'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    BROWSER: 'true',
    TZ: 'UTC',
    ORVIK_BRIDGE_TOKEN: TOKEN,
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
  agent = await startAgent(baseUrl.replace('http://', 'ws://') + '/bridge/ws');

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
  if (telemetryTimer) clearInterval(telemetryTimer);
  if (agent) agent.terminate();
  if (context) await context.close().catch(() => {});
  if (bot && bot.exitCode === null) {
    bot.kill('SIGTERM');
    await new Promise((r) => { const t = setTimeout(() => { bot.kill('SIGKILL'); r(); }, 5000); bot.once('exit', () => { clearTimeout(t); r(); }); });
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the bridge with a ws agent', () => {
  it('the dashboard shows the agent\'s account and the health route its telemetry', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForFunction(() => document.querySelector('#acc-login').textContent.trim() === '80077001');
    assert.equal((await page.textContent('#acc-server')).trim(), 'BridgeSim-Demo');
    assert.equal((await page.textContent('#acc-name')).trim(), 'Bridge Trader');
    assert.equal(await page.isVisible('#simulated'), false);
    await page.screenshot({ path: path.join(SCREENS, 'bridge-ws-01-account.png'), fullPage: true });
    const health = await waitFor('the bridge in the health route', async () => {
      const h = await (await fetch(baseUrl + '/api/health', { cache: 'no-store' })).json();
      return h.bridge && h.bridge.login === 80077001 ? h : null;
    });
    assert.equal(health.bridge.connected, true);
    assert.equal(health.bridge.server, 'BridgeSim-Demo');
    assert.ok(health.bridge.last_telemetry_at > 0);
    const log = readLog();
    assert.match(log, /\| bridge \| bridge agent attached/);
    assert.ok(!log.includes(TOKEN), 'the token reached the log');
    // Every request carried a fresh id.
    const ids = requests.map((r) => r.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    assert.equal(new Set(ids).size, ids.length);
  });

  it('after Start the BUY signal reaches the agent as order_send', async () => {
    await page.click('#btn-start');
    await page.waitForSelector('#status[data-status="RUNNING"]', { timeout: 40000 });
    const sent = await waitFor('an order at the agent',
      () => requests.find((r) => r.method === 'mt5.order_send'), 30000);
    const order = sent.params.request;
    assert.equal(order.action, 1);
    assert.equal(order.symbol, SYMBOL);
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.equal(order.volume, 0.2);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    await waitFor('the open position on the page', async () => {
      const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
      return state.positions && state.positions.some((p) => p.type === 'BUY');
    }, 20000);
    await page.screenshot({ path: path.join(SCREENS, 'bridge-ws-02-order.png'), fullPage: true });
  });
});
