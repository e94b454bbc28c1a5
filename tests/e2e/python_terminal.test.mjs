// The installed bot trading live through the Python worker backend: ORVIK_TERMINAL=python,
// Debian's Python as the interpreter and the stand-in MetaTrader5 module on PYTHONPATH.
// The dashboard in Chromium shows the module's account, and after Start the BUY signal
// that the module's candles carry reaches the module's order_send. With the worker
// stopped dead, the health route turns to 503, and back to 200 once ticks come again.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SIGNAL_SETTINGS, writeSignalBars } from './signal_bars.mjs';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, readText, shot, standinTerminal, startBot, stopBot, workerPids,
  writeSettings,
} from './support.mjs';


const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-python-'));
const prefix = path.join(tmp, 'prefix');
const barsFile = path.join(tmp, 'bars.csv');
const ordersFile = path.join(tmp, 'orders.jsonl');
const env = cleanEnv(tmp, standinTerminal({
  ORVIK_STANDIN_BARS: barsFile,
  ORVIK_STANDIN_ORDERS: ordersFile,
}));

let bot = null;
let baseUrl = '';
let context = null;
let page = null;

const orders = () => readText(ordersFile).split('\n').filter(Boolean).map((l) => JSON.parse(l));

before(async () => {
  const exe = installBot(prefix);
  assert.ok(fs.existsSync(path.join(prefix, 'share', 'OrvikBotTrader', 'terminal', 'mt5_worker.py')),
    'the worker script was not installed with the resources');

  writeSignalBars(barsFile, prefix, tmp);

  // Live settings for the module's symbol.
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: false });

  bot = await startBot(exe, env);
  baseUrl = bot.url;

  context = await launchChromium(tmp);
  page = await firstPage(context);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the Python worker', () => {
  it('the dashboard shows the account of the MetaTrader5 module', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForFunction(() => document.querySelector('#acc-login').textContent.trim() === '80012345');
    assert.equal((await page.textContent('#acc-server')).trim(), 'StandIn-Demo');
    assert.equal((await page.textContent('#acc-name')).trim(), 'Stand-in Trader');
    assert.equal(await page.isVisible('#simulated'), false);
    await shot(page, 'python-01-account.png');
    const log = bot.log();
    assert.match(log, /\| mt5 \| mt5 worker started \(pid \d+\)/);
    assert.match(log, /\| mt5 \| worker: mt5 worker: MetaTrader5 imported/);
    // The module prints at initialize; that went to the log, not into an answer.
    assert.match(log, /\| mt5 \| worker: MetaTrader5 stand-in: initialize/);
  });

  it('after Start the BUY signal reaches order_send with the bot\'s request', async () => {
    await page.click('#btn-start');
    await page.waitForSelector('#status[data-status="RUNNING"]', { timeout: 40000 });
    const [order] = await bot.waitFor('an order at the module', () => orders().length && orders(), 30000);
    assert.equal(order.action, 1);
    assert.equal(order.symbol, 'Crash 500 Index');
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.equal(order.volume, 0.2);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    // The position the module opened is the one the dashboard lists.
    await bot.waitFor('the open position on the page', async () => {
      const state = await (await fetch(baseUrl + '/api/state', { cache: 'no-store' })).json();
      return state.positions && state.positions.some((p) => p.type === 'BUY');
    }, 20000);
    await shot(page, 'python-02-order.png');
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
    await shot(page, 'python-03-phone.png');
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
    await shot(page, 'python-04-confirm-close.png');
    await page.waitForTimeout(300);
    assert.deepEqual(sent, [], 'the first click closed a live position');
    await close.click();
    await bot.waitFor('the close request', () => sent.length > 0, 10000);
    assert.deepEqual(sent, [{ action: 'close_position', ticket: pos.ticket }]);

    // The closed trade reaches the journal, and the history's figures are drawn from it.
    const closed = await bot.waitFor('the closed trade in the journal', async () => {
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
    await shot(page, 'python-05-history.png', {});
  });

  it('the health route answers 200 while ticks come, 503 while a stalled terminal holds the engine, 200 again after', async () => {
    // Asked from the dashboard's own page, as an uptime check in a browser tab would.
    const health = () => page.evaluate(async () => {
      const res = await fetch('/api/health', { cache: 'no-store' });
      return { status: res.status, body: await res.json() };
    });
    // Each tick here is several round trips to a Python process, so on a busy machine one
    // can take long enough for a moment of 503 between two ticks: wait for a 200.
    const live = await bot.waitFor('200 from the health route', async () => {
      const h = await health();
      return h.status === 200 && h;
    }, 20000, 50);
    assert.equal(live.body.ok, true);
    assert.ok(live.body.last_tick_seconds_ago <= 1.5, JSON.stringify(live.body));
    assert.equal(live.body.terminal, 'connected');

    // The worker stops dead in the middle of the engine's next terminal call: no tick
    // completes until the call's time-out gives up on the worker.
    const worker = workerPids(bot.log()).at(-1);
    assert.ok(worker > 0, 'no worker pid in the log');
    process.kill(worker, 'SIGSTOP');
    // Several seconds without a tick: a stall, not a slow tick.
    let held;
    try {
      held = await bot.waitFor('503 from the health route', async () => {
        const h = await health();
        return h.status === 503 && h.body.last_tick_seconds_ago >= 5 && h;
      }, 20000);
    } finally {
      try { process.kill(worker, 'SIGCONT'); } catch { /* the time-out has already ended it */ }
    }
    assert.equal(held.body.ok, false);
    await shot(page, 'python-06-held.png');

    const back = await bot.waitFor('200 from the health route again', async () => {
      const h = await health();
      return h.status === 200 && h;
    }, 60000);
    assert.equal(back.body.ok, true);
  });
});
