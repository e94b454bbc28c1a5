// The installed bot trading live through its bridge: mt5_bridge.enabled on, dry run off,
// ORVIK_BRIDGE_TOKEN set, and a scripted agent on the npm `ws` client that serves a
// simulated account. The dashboard in Chromium shows the agent's account, the health
// route shows the attached agent's telemetry, and after Start the BUY signal that the
// agent's candles carry reaches the agent as mt5.order_send. With the agent gone the
// running bot trades nothing and says so in red, in the health route and once in its
// log, until an agent serves it again.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocket } from 'ws';
import { SIGNAL_SETTINGS, assertBuySignal, signalBars } from './signal_bars.mjs';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, shot, startBot, stopBot, writeSettings,
} from './support.mjs';

const TOKEN = 'e2e-ws-agent-token-51d0';
const SYMBOL = 'Crash 500 Index';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-bridge-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp, { ORVIK_BRIDGE_TOKEN: TOKEN });

let bot = null;
let baseUrl = '';
let context = null;
let page = null;
let agent = null;
let telemetryTimer = null;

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

const account = new Account(signalBars().map((r) => r.map(Number)));
const requests = [];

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
  const exe = installBot(prefix);
  assertBuySignal(signalBars(), prefix, tmp);

  // Live settings through the bridge.
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: false, mt5_bridge: { enabled: true } });

  bot = await startBot(exe, env);
  baseUrl = bot.url;
  agent = await startAgent(baseUrl.replace('http://', 'ws://') + '/bridge/ws');

  context = await launchChromium(tmp);
  page = await firstPage(context);
});

after(async () => {
  if (telemetryTimer) clearInterval(telemetryTimer);
  if (agent) agent.terminate();
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the bridge with a ws agent', () => {
  it('the dashboard shows the agent\'s account and the health route its telemetry', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForFunction(() => document.querySelector('#acc-login').textContent.trim() === '80077001');
    assert.equal((await page.textContent('#acc-server')).trim(), 'BridgeSim-Demo');
    assert.equal((await page.textContent('#acc-name')).trim(), 'Bridge Trader');
    assert.equal(await page.isVisible('#simulated'), false);
    await shot(page, 'bridge-ws-01-account.png');
    const health = await bot.waitFor('the bridge in the health route', async () => {
      const h = await (await fetch(baseUrl + '/api/health', { cache: 'no-store' })).json();
      return h.bridge && h.bridge.login === 80077001 ? h : null;
    });
    assert.equal(health.bridge.connected, true);
    assert.equal(health.bridge.server, 'BridgeSim-Demo');
    assert.ok(health.bridge.last_telemetry_at > 0);
    const log = bot.log();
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
    const sent = await bot.waitFor('an order at the agent',
      () => requests.find((r) => r.method === 'mt5.order_send'), 30000);
    const order = sent.params.request;
    assert.equal(order.action, 1);
    assert.equal(order.symbol, SYMBOL);
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.equal(order.volume, 0.2);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    await bot.waitFor('the open position on the page', async () => {
      const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
      return state.positions && state.positions.some((p) => p.type === 'BUY');
    }, 20000);
    await shot(page, 'bridge-ws-02-order.png');
  });

  it('with the agent gone the live bot trades nothing, shows the lost link in red, answers 503, and recovers', async () => {
    const before = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
    assert.equal(before.terminal_lost, false);
    const realCloses = before.candles.map((c) => c.c);
    const logAtKill = bot.log().length;
    // The agent vanishes without a word, as a killed process's socket does.
    clearInterval(telemetryTimer);
    telemetryTimer = null;
    agent.terminate();
    agent = null;

    await page.waitForSelector('#connected[data-connected="lost"]', { timeout: 20000 });
    assert.equal((await page.textContent('#connected')).trim(), 'Terminal link lost — not trading');
    assert.match(await page.getAttribute('#connected', 'class'), /\bbad\b/);
    assert.equal((await page.textContent('#halted')).trim(), 'Not trading — terminal link lost');
    assert.match(await page.getAttribute('#halted', 'class'), /\bbad\b/);
    for (const id of ['#connected', '#halted']) {
      assert.doesNotMatch(await page.getAttribute(id, 'class'), /\bgood\b/, `${id} stays green`);
    }
    // Filled red, not only outlined.
    assert.equal(await page.$eval('#connected', (e) => getComputedStyle(e).backgroundColor), 'rgb(239, 83, 80)');
    assert.match(await page.textContent('#chart-caption'), /Terminal link lost: bridge not connected/);
    assert.equal(await page.isVisible('#simulated'), false);
    assert.equal((await page.textContent('#acc-login')).trim(), '80077001', 'the paper account took its place');
    await shot(page, 'bridge-ws-03-link-lost.png');

    // A dozen failed attempts, as the health route counts them.
    const held = await bot.waitFor('503 from the health route after a dozen attempts', async () => {
      const res = await fetch(baseUrl + '/api/health', { cache: 'no-store' });
      const h = await res.json();
      const m = res.status === 503 && /^Terminal link lost: bridge not connected \((\d+) failed attempts?\)/.exec(h.reason || '');
      return m && Number(m[1]) >= 12 && { h, attempts: Number(m[1]) };
    }, 30000, 200);
    assert.equal(held.h.ok, false);
    assert.equal(held.h.terminal, 'link lost');
    const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
    assert.equal(state.status, 'RUNNING');
    assert.equal(state.mode, 'LIVE');
    assert.equal(state.terminal_lost, true);
    assert.equal(state.terminal_lost_reason, 'bridge not connected');
    assert.equal(state.simulated, false);
    assert.deepEqual(state.candles.map((c) => c.c), realCloses, 'the last real candles, not simulated ones');
    assert.equal(state.account.login, 80077001);
    assert.equal(state.signal, null, 'no signal judged');

    const outage = bot.log().slice(logAtKill).split('\n').filter(Boolean);
    console.log(`[ figure ] ${outage.length} log lines during an outage of ${held.attempts} failed attempts`);
    assert.ok(outage.length <= 8, outage.join('\n'));
    assert.equal(outage.filter((l) => l.includes('| executor | Terminal link lost: bridge not connected')).length, 1,
      outage.join('\n'));
    assert.equal(outage.filter((l) => l.includes('| notifications | Terminal Link Lost')).length, 1, outage.join('\n'));
    assert.ok(!outage.some((l) => /Failed to open|Close failed|opened @|Closed ticket/.test(l)), outage.join('\n'));

    // An agent again: the link is back, said once with the attempts it took.
    const orders = requests.filter((r) => r.method === 'mt5.order_send').length;
    agent = await startAgent(baseUrl.replace('http://', 'ws://') + '/bridge/ws');
    await page.waitForSelector('#connected[data-connected="true"]', { timeout: 20000 });
    assert.equal((await page.textContent('#halted')).trim(), 'Trading allowed');
    const restored = await bot.waitFor('the restored line', () => /Terminal link restored after (\d+) failed attempts/.exec(bot.log()));
    assert.ok(Number(restored[1]) >= held.attempts, restored[0]);
    const health = await fetch(baseUrl + '/api/health', { cache: 'no-store' });
    assert.equal(health.status, 200);
    assert.equal((await health.json()).reason, null);
    assert.equal(requests.filter((r) => r.method === 'mt5.order_send').length, orders, 'the held BUY blocks a second one');
    await shot(page, 'bridge-ws-04-link-restored.png');
  });
});
