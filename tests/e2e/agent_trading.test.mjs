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
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { signalBars } from './signal_bars.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..', '..');
const BUILD_DIR = path.resolve(process.env.ORVIK_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
const TOKEN = 'e2e-agent-trading-token-31b7';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-agent-'));
const prefix = path.join(tmp, 'prefix');
const dataDir = path.join(tmp, 'local', 'OrvikBotTrader');
const barsFile = path.join(tmp, 'bars.csv');
const ordersFile = path.join(tmp, 'orders.jsonl');
const children = [];
let baseUrl = '';

const read = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
const botLog = () => read(path.join(dataDir, 'logs', 'bot.log'));
const orders = () => read(ordersFile).split('\n').filter(Boolean).map((l) => JSON.parse(l));

async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}\n--- bot log ---\n${botLog().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function cleanEnv() {
  const env = { ...process.env };
  for (const k of ['APPDATA', 'DISPLAY', 'WAYLAND_DISPLAY', 'ORVIK_TERMINAL', 'ORVIK_MT5_PYTHON', 'ORVIK_BRIDGE_URL',
    'ORVIK_BRIDGE_TOKEN', 'ORVIK_MT5_MODULE', 'ORVIK_STANDIN_SIM', 'ORVIK_STANDIN_STALL']) delete env[k];
  return Object.assign(env, { LOCALAPPDATA: path.join(tmp, 'local'), HOME: path.join(tmp, 'home'), TZ: 'UTC' });
}

function start(exe, args, env) {
  const child = spawn(exe, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
  child.exited = new Promise((r) => child.once('exit', r));
  children.push(child);
  return child;
}

function startAgent(name, extraArgs, extraEnv = {}) {
  const url = baseUrl.replace('http://', 'ws://') + '/bridge/ws';
  const log = path.join(tmp, `${name}.log`);
  const child = start(path.join(prefix, 'bin', 'orvik-agent'),
    ['--url', url, '--token', TOKEN, '--log', log, ...extraArgs], { ...cleanEnv(), ...extraEnv });
  child.log = log;
  return child;
}

async function api(p, body) {
  const res = await fetch(baseUrl + p, body === undefined ? { cache: 'no-store' }
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return res.json();
}

const count = (text, what) => text.split(what).length - 1;

before(async () => {
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  fs.writeFileSync(barsFile, signalBars().map((r) => r.join(',')).join('\n') + '\n');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'home'), { recursive: true });
  const settings = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config', 'settings.dist.json'), 'utf8'));
  Object.assign(settings, { symbol: 'Crash 500 Index', timeframe: 'M1', dry_run: false, candle_count: 300,
    stop_loss_points: 200, take_profit_points: 300, spread_limit: 150 });
  settings.mt5_bridge = { ...settings.mt5_bridge, enabled: true };
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));

  start(path.join(prefix, 'bin', 'OrvikBotTrader'), ['--browser', '--port', '0'],
    { ...cleanEnv(), BROWSER: 'true', ORVIK_BRIDGE_TOKEN: TOKEN });
  baseUrl = await waitFor('the dashboard', () => {
    const m = botLog().match(/dashboard ready at (http:\/\/127\.0\.0\.1:\d+)/);
    return m && m[1];
  });
});

after(async () => {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    await c.exited;
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('live trading through the bridge agent', () => {
  let first = null;

  it('orders reach the terminal package behind the agent', async () => {
    first = startAgent('agent-python', ['--mt5-python', '/usr/bin/python3'], {
      PYTHONPATH: path.join(SOURCE_DIR, 'tests', 'terminal', 'python'),
      PYTHONDONTWRITEBYTECODE: '1',
      ORVIK_STANDIN_BARS: barsFile,
      ORVIK_STANDIN_ORDERS: ordersFile,
    });
    await waitFor('the agent attached', () => botLog().includes('bridge agent attached'));
    assert.equal((await api('/api/action', { action: 'start' })).ok, true);
    await waitFor('RUNNING with the module\'s account', async () => {
      const s = await api('/api/state');
      return s.status === 'RUNNING' && s.mode === 'LIVE' && s.account.login === 80012345 && !s.simulated;
    });
    const [order] = await waitFor('an order at the module', () => orders().length && orders());
    assert.equal(order.action, 1);
    assert.equal(order.symbol, 'Crash 500 Index');
    assert.equal(order.type, 0);
    assert.equal(order.magic, 50014);
    assert.ok(order.sl > 0 && order.sl < order.price && order.tp > order.price, JSON.stringify(order));
    await waitFor('the position on the dashboard', async () => (await api('/api/state')).positions.some((p) => p.type === 'BUY'));
    const health = await api('/api/health');
    assert.equal(health.bridge.connected, true);
    assert.ok(!read(first.log).includes(TOKEN) && !botLog().includes(TOKEN), 'the token reached a log');
  });

  it('with the agent killed the bot\'s terminal calls fail at once', async () => {
    first.kill('SIGKILL');
    await first.exited;
    const t0 = Date.now();
    await waitFor('the agent detached', () => botLog().includes('bridge agent detached'), 5000);
    await waitFor('a call refused without waiting', () => /bridge not connected/.test(botLog()), 5000);
    assert.ok(Date.now() - t0 < 5000);
    assert.equal((await api('/api/health')).bridge.connected, false);
  });

  it('a new agent with the simulated terminal takes over and the bot goes on', async () => {
    const second = startAgent('agent-sim', ['--sim-terminal']);
    await waitFor('the second agent attached', () => count(botLog(), 'bridge agent attached') >= 2);
    await waitFor('the simulated terminal\'s account', async () => {
      const s = await api('/api/state');
      return s.status === 'RUNNING' && s.account.login === 51234567 && s.connected;
    });
    assert.match(read(second.log), /\| INFO {4}\| agent \| serving a simulated terminal/);
    second.kill('SIGINT');
    assert.equal(await second.exited, 0);
  });
});
