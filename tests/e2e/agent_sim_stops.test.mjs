// A broker's stop loss seen by the hosted bot: the installed bot trades live through the
// installed orvik-agent serving its simulated terminal, which the test steers through the
// agent's standard input (--sim-control). The test draws candles that carry a BUY, the
// bot opens it with a stop loss, the test moves the agent's price across that stop, and
// the bot finds the position gone and completes its journal row with the broker's close.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { SIGNAL_SETTINGS, assertBuySignal, signalBars } from './signal_bars.mjs';
import { cleanEnv, dataDirOf, installBot, startBot, stopBot, writeSettings } from './support.mjs';

const TOKEN = 'e2e-agent-sim-stops-token-8c2e';
const SYMBOL = 'Crash 500 Index';
const SPREAD = 0.2;  // the symbol's 20 points

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-sim-stops-'));
const prefix = path.join(tmp, 'prefix');
let bot = null;
let agent = null;

// The agent with its terminal's clock at `start`; send(line) resolves to its answer.
function startSteeredAgent(start) {
  const log = path.join(tmp, 'agent.log');
  const child = spawn(path.join(prefix, 'bin', 'orvik-agent'),
    ['--url', bot.url.replace('http://', 'ws://') + '/bridge/ws', '--token', TOKEN, '--log', log,
      '--sim-terminal', '--sim-control', String(start)],
    { env: cleanEnv(tmp), stdio: ['pipe', 'pipe', 'ignore'] });
  child.exited = new Promise((r) => child.once('exit', r));
  const waiting = [];
  // Answers share standard output with the log, whose lines begin with their date.
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (line === 'ok' || line.startsWith('error: ')) waiting.shift()?.(line);
  });
  child.send = (line) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(line + '\n');
  });
  child.command = async (line) => assert.equal(await child.send(line), 'ok', line);
  return child;
}

const price = (bid) => `price ${SYMBOL} ${bid.toFixed(2)} ${(bid + SPREAD).toFixed(2)}`;
const money = (x) => Math.round(x * 100) / 100;

before(async () => {
  const exe = installBot(prefix);
  const env = cleanEnv(tmp, { ORVIK_BRIDGE_TOKEN: TOKEN });
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: false, lot_size: 0.2, use_risk_sizing: false,
    mt5_bridge: { enabled: true } });
  bot = await startBot(exe, env, ['--browser', '--port', '0']);
});

after(async () => {
  if (agent && agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
  if (agent) await agent.exited;
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('a stop loss at the agent\'s terminal', () => {
  it('completes the bot\'s journal row with the broker\'s close', async () => {
    // 300 one-minute candles ending in the current minute, so the deal of the stop lies
    // inside the bot's look back into the deal history.
    const rows = signalBars();
    assertBuySignal(rows, prefix, tmp);
    const now = Math.floor(Date.now() / 1000);
    const start = Math.floor(now / 60) * 60 - (rows.length - 1) * 60;
    agent = startSteeredAgent(start);
    for (const [i, row] of rows.entries()) {
      if (i > 0) await agent.command('advance 60');
      await agent.command(price(Number(row[3])));
    }
    await bot.waitFor('the agent attached', () => bot.log().includes('bridge agent attached'));

    assert.equal((await bot.api('/api/action', { action: 'start' })).ok, true);
    const position = await bot.waitFor('the BUY at the agent\'s terminal', async () => {
      const s = await bot.api('/api/state');
      assert.ok(!bot.log().includes('LIVE start blocked'), 'the live start was refused');
      return s.mode === 'LIVE' && s.account.login === 51234567 && s.positions.find((p) => p.type === 'BUY');
    });
    assert.ok(position.sl > 0 && position.sl < position.price_open, JSON.stringify(position));
    const open = (await bot.api('/api/history')).find((r) => r.ticket === position.ticket);
    assert.ok(open, 'the entry is in the journal');
    assert.equal(open.exit, null);
    assert.equal(open.entry, position.price_open);

    // Short of the stop the position stays, priced by the bot from the new quote; across
    // it the terminal closes at its bid.
    await agent.command('advance 5');
    const near = money(position.sl + 0.05);
    await agent.command(price(near));
    await bot.waitFor('the position priced at the new quote', async () => {
      const held = (await bot.api('/api/state')).positions.find((p) => p.ticket === position.ticket);
      assert.ok(held, 'the position went before its stop was reached');
      return Math.abs(held.profit - (near - position.price_open) * position.volume) < 0.006;
    });
    assert.equal((await bot.api('/api/history')).find((r) => r.ticket === position.ticket).exit, null);
    const bid = money(position.sl - 0.35);
    await agent.command(price(bid));
    const closed = await bot.waitFor('the journal row completed', async () => {
      const row = (await bot.api('/api/history')).find((r) => r.ticket === position.ticket);
      return row && row.exit !== null && row;
    });
    assert.equal(closed.exit, bid);
    assert.equal(closed.profit, money((bid - position.price_open) * position.volume));
    assert.ok(closed.profit < 0);
    assert.equal(closed.reason, 'Broker SL/TP or manual close');
    assert.equal(closed.lot, position.volume);
    assert.ok(closed.time_close, JSON.stringify(closed));
    // The journal row is written during the tick, the log line just after it and the state
    // snapshot once the tick is over: each is waited for rather than read at once.
    const closedLine = new RegExp(`Closed ticket ${position.ticket} \\(Broker SL/TP or manual close\\) P/L=${closed.profit.toFixed(2)}`);
    await bot.waitFor('the close in the log', () => closedLine.test(bot.log()));
    const state = await bot.waitFor('the state without the position', async () => {
      const s = await bot.api('/api/state');
      return s.positions.length === 0 && s;
    });
    assert.equal(state.status, 'RUNNING');

    agent.stdin.end();
    agent.kill('SIGINT');
    assert.equal(await agent.exited, 0);
  });
});
