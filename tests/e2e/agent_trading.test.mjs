// The installed bot trading live through the bridge: the installed orvik-agent lends it a
// terminal over /bridge/ws. First the terminal's package (the stand-in MetaTrader5 module
// behind the agent's Python worker, with candles that carry a BUY signal): after Start from
// the dashboard API the order reaches the module. The agent is then killed, and the bot's
// terminal calls fail at once; a new agent serving the simulated terminal takes over and
// the running bot reads that terminal's account from then on.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SIGNAL_SETTINGS, writeSignalBars } from './signal_bars.mjs';
import {
  cleanEnv, dataDirOf, installBot, readText as read, standinPython, startBot, stopBot, writeSettings,
} from './support.mjs';

const TOKEN = 'e2e-agent-trading-token-31b7';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-agent-'));
const prefix = path.join(tmp, 'prefix');
const barsFile = path.join(tmp, 'bars.csv');
const ordersFile = path.join(tmp, 'orders.jsonl');
const agents = [];
let bot = null;
let baseUrl = '';

const orders = () => read(ordersFile).split('\n').filter(Boolean).map((l) => JSON.parse(l));
const waitFor = (what, fn, timeoutMs = 30000) => bot.waitFor(what, fn, timeoutMs);

function startAgent(name, extraArgs, extraEnv = {}) {
  const url = baseUrl.replace('http://', 'ws://') + '/bridge/ws';
  const log = path.join(tmp, `${name}.log`);
  const child = spawn(path.join(prefix, 'bin', 'orvik-agent'), ['--url', url, '--token', TOKEN, '--log', log, ...extraArgs],
    { env: cleanEnv(tmp, extraEnv), stdio: ['ignore', 'ignore', 'ignore'] });
  child.exited = new Promise((r) => child.once('exit', r));
  child.log = log;
  agents.push(child);
  return child;
}

const count = (text, what) => text.split(what).length - 1;

before(async () => {
  const exe = installBot(prefix);
  writeSignalBars(barsFile, prefix, tmp);
  const env = cleanEnv(tmp, { ORVIK_BRIDGE_TOKEN: TOKEN });
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: false, mt5_bridge: { enabled: true } });
  bot = await startBot(exe, env, ['--browser', '--port', '0']);
  baseUrl = bot.url;
});

after(async () => {
  for (const c of agents) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    await c.exited;
  }
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the bridge agent', () => {
  let first = null;

  it('orders reach the terminal package behind the agent', async () => {
    first = startAgent('agent-python', ['--mt5-python', '/usr/bin/python3'], standinPython({
      ORVIK_STANDIN_BARS: barsFile,
      ORVIK_STANDIN_ORDERS: ordersFile,
    }));
    await waitFor('the agent attached', () => bot.log().includes('bridge agent attached'));
    assert.equal((await bot.api('/api/action', { action: 'start' })).ok, true);
    await waitFor('RUNNING with the module\'s account', async () => {
      const s = await bot.api('/api/state');
      return s.status === 'RUNNING' && s.mode === 'LIVE' && s.account.login === 80012345 && !s.simulated;
    });
    const [order] = await waitFor('an order at the module', () => orders().length && orders());
    assert.equal(order.action, 1);
    assert.equal(order.symbol, 'Crash 500 Index');
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    await waitFor('the position on the dashboard', async () => (await bot.api('/api/state')).positions.some((p) => p.type === 'BUY'));
    const health = await bot.api('/api/health');
    assert.equal(health.bridge.connected, true);
    assert.ok(!read(first.log).includes(TOKEN) && !bot.log().includes(TOKEN), 'the token reached a log');
  });

  it('with the agent killed the bot\'s terminal calls fail at once', async () => {
    first.kill('SIGKILL');
    await first.exited;
    const t0 = Date.now();
    await waitFor('the agent detached', () => bot.log().includes('bridge agent detached'), 5000);
    await waitFor('a call refused without waiting', () => /bridge not connected/.test(bot.log()), 5000);
    assert.ok(Date.now() - t0 < 5000);
    assert.equal((await bot.api('/api/health')).bridge.connected, false);
  });

  it('a new agent with the simulated terminal takes over and the bot goes on', async () => {
    const second = startAgent('agent-sim', ['--sim-terminal']);
    await waitFor('the second agent attached', () => count(bot.log(), 'bridge agent attached') >= 2);
    await waitFor('the simulated terminal\'s account', async () => {
      const s = await bot.api('/api/state');
      return s.status === 'RUNNING' && s.account.login === 51234567 && s.connected;
    });
    assert.match(read(second.log), /\| INFO {4}\| agent \| serving a simulated terminal/);
    second.kill('SIGINT');
    assert.equal(await second.exited, 0);
  });
});
