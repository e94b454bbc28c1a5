// A restart of the installed bot between two paper trades of the same day: the bot is
// stopped with SIGTERM as a service manager stops it and started again on the same data
// folder. The day's tally comes back from the journal (a loss limit reached before the
// restart still holds after it), paper tickets go on after the journal's highest, a
// settings save keeps the day as the running bot counted it, and only "Reset limits"
// clears it, also for a later restart.
//
// The candles come from the stand-in MetaTrader5 module behind the Python worker and
// carry a BUY signal by the bot's own indicators, so every run that is started and not
// held back by a limit opens a paper BUY at once; the module's price stands still, so
// each trade closed by the user loses exactly its spread.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SIGNAL_SETTINGS, signalBars, writeSignalBars } from './signal_bars.mjs';
import {
  apiOk, cleanEnv, dataDirOf, installBot, standinTerminal, startBot, stopBot, writeSettings,
} from './support.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-restart-'));
const prefix = path.join(tmp, 'prefix');
const barsFile = path.join(tmp, 'bars.csv');
const env = cleanEnv(tmp, standinTerminal({
  ORVIK_STANDIN_BARS: barsFile,
}));
const LAST_CLOSE = Number(signalBars().at(-1)[3]);
const SPREAD = 0.3;  // the module's 30 points of 0.01
const LOSS = '-6.00';  // 0.30 on 0.2 lots at the paper factor of 100
const BLOCKED = 'Signal BUY blocked: Daily loss limit reached';

let exe = '';
let bot = null;  // the running bot, as support.mjs starts it

// Starts the installed bot on the data folder; returns once it serves a first snapshot.
async function restartBot() {
  bot = await startBot(exe, env);
  await bot.waitFor('a first snapshot', async () => (await state()).ok);
}

// SIGTERM, as a service manager stops it: the bot must end cleanly.
async function stopWithSigterm() {
  await stopBot(bot);
  assert.equal(bot.proc.exitCode, 0, `SIGTERM ended the bot with ${bot.proc.exitCode ?? bot.proc.signalCode}`);
  bot = null;
}

const api = (route, body) => apiOk(bot.url, route, body);
const state = () => api('/api/state');
const history = () => api('/api/history');
async function action(name) {
  assert.deepEqual(await api('/api/action', { action: name }), { ok: true }, `action ${name}`);
}

// The state's day tally and limits, the members a restart must keep.
const tally = (s) => ({ trades_today: s.trades_today, day_profit: s.day_profit, halted: s.halted,
  risk_reason: s.risk_reason });

// Waits for the state to show the tally `want` (the halt is read at once, the day's
// profit and the risk reason from the next tick's snapshot).
async function tallyShows(want) {
  let last = null;
  try {
    await bot.waitFor('the day\'s tally', async () => {
      last = tally(await state());
      return JSON.stringify(last) === JSON.stringify(want);
    }, 10000);
  } catch {
    assert.deepEqual(last, want);
  }
}

// The journal keeps whole seconds, and a reset counts the rows of its own
// second as before it (the stricter reading); a person never clicks within the second
// of a close, but this test would, so it lets the second turn first.
async function nextSecond() {
  const now = Math.floor(Date.now() / 1000);
  await bot.waitFor('the next second', () => Math.floor(Date.now() / 1000) > now, 2000, 20);
}

// Opens a paper BUY from the candles' signal and closes it by hand; returns its closed row.
async function tradeOnce(ticket) {
  const s = await bot.waitFor(`paper BUY #${ticket}`, async () => {
    const st = await state();
    return st.positions.length === 1 && st;
  });
  assert.deepEqual(s.positions.map((p) => [p.ticket, p.type, p.price_open]), [[ticket, 'BUY', LAST_CLOSE + SPREAD]]);
  await action('close_all');
  return bot.waitFor(`#${ticket} closed in the journal`, async () => (await history()).find((r) => r.ticket === ticket && r.time_close));
}

before(() => {
  exe = installBot(prefix);
  writeSignalBars(barsFile, prefix, tmp);
  // One manual close (-6.00) reaches the loss limit of 5.
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: true, daily_loss_limit: 5, poll_interval_ms: 200 });
});

after(async () => {
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('a restart between two trades of the same day', () => {
  let before = null;  // the tally as the first run left it

  it('the first run trades once, loses its spread and halts for the day', async () => {
    await restartBot();
    await action('start');
    const row = await tradeOnce(100001);
    assert.equal(row.profit.toFixed(2), LOSS);
    assert.equal(row.reason, 'Manual close (web)');
    before = { trades_today: 1, day_profit: -6, halted: true, risk_reason: 'Daily loss limit reached' };
    await tallyShows(before);
    await stopWithSigterm();
  });

  it('after SIGTERM and a new start on the same folder the day and its halt are as they were', async () => {
    await restartBot();
    assert.deepEqual(tally(await state()), before, 'before the bot is started');
    await action('start');
    // The candles still carry the BUY this process has not acted on: the halt alone stops it.
    const s = await bot.waitFor('the signal blocked by the halt', async () => {
      const st = await state();
      return st.logs.includes(BLOCKED) && st;
    });
    assert.deepEqual(tally(s), before);
    assert.deepEqual(s.positions, []);
    assert.deepEqual((await history()).map((r) => r.ticket), [100001], 'the journal holds the first trade only');
    assert.match(bot.log(), /Today so far from the journal: 1 entries, 1 closes, P\/L=-6\.00/);
  });

  it('Reset limits clears the restored day and the next ticket follows the journal\'s highest', async () => {
    await nextSecond();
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

  it('a settings save keeps the day and its halt; Reset limits alone lifts it, and tickets still go on', async () => {
    const shown = (await api('/api/settings')).config;
    await nextSecond();
    assert.deepEqual(await api('/api/settings', { config: shown }), { ok: true });
    // The rebuilt bot waits idle until started, with the day as it was.
    await bot.waitFor('the rebuilt bot idle', async () => (await state()).status === 'IDLE');
    await tallyShows(before);
    await action('start');
    const s = await bot.waitFor('the signal blocked by the halt kept over the save', async () => {
      const st = await state();
      return st.logs.includes(BLOCKED) && st;
    });
    assert.deepEqual(s.positions, []);
    await nextSecond();
    await action('reset_limits');
    await action('stop');
    await action('start');
    const row = await tradeOnce(100003);
    assert.equal(row.profit.toFixed(2), LOSS);
    assert.deepEqual((await history()).map((r) => r.ticket), [100003, 100002, 100001]);
    await tallyShows(before);
    await stopWithSigterm();
  });

  it('a restart after the save and the reset counts the day from the reset, as the bot did', async () => {
    await restartBot();
    assert.deepEqual(tally(await state()), before);
    assert.match(bot.log(), /Today so far from the journal: 1 entries, 1 closes, P\/L=-6\.00/);
    await stopWithSigterm();
  });
});
