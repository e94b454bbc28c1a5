// What the end-to-end scripts share: the build and source folders, an installed copy of
// the bot started in a scratch home and found at the address it prints, waiting on a
// condition with the bot's log at hand when it never comes, and Debian's Chromium.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(HERE, '..', '..');
export const BUILD_DIR = path.resolve(process.env.ORVIK_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
export const SCREENS = path.join(BUILD_DIR, 'e2e-screens');
export const CHROMIUM = process.env.ORVIK_CHROMIUM || '/usr/bin/chromium';

// A file's text, or '' while it does not exist yet.
export function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// Polls fn until it gives a truthy value and returns that value. detail() is added to the
// error of a timeout, so a failure shows what the program was doing.
export async function waitFor(what, fn, timeoutMs = 20000, everyMs = 100, detail = () => '') {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${detail()}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// Installs the build into prefix (the packaged layout) and gives the installed bot.
export function installBot(prefix) {
  execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  const exe = path.join(prefix, 'bin', 'OrvikBotTrader');
  if (!fs.existsSync(exe)) throw new Error(`no installed program at ${exe}`);
  return exe;
}

// An environment with a home of its own below root and none of this machine's settings
// for the bot (ORVIK*, a display, a Windows data folder), then the test's own values.
export function cleanEnv(root, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(ORVIK|APPDATA$|DISPLAY$|WAYLAND_DISPLAY$)/.test(k)) env[k] = v;
  }
  fs.mkdirSync(path.join(root, 'home'), { recursive: true });
  return Object.assign(env, {
    LOCALAPPDATA: path.join(root, 'local'),
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    TZ: 'UTC',
  }, extra);
}

// Debian's Python (with python3-numpy) and the stand-in MetaTrader5 package it imports
// in place of the real one; extra holds the stand-in's own ORVIK_STANDIN_* values.
export const PYTHON = '/usr/bin/python3';
export function standinPython(extra = {}) {
  return {
    PYTHONPATH: path.join(SOURCE_DIR, 'tests', 'terminal', 'python'),
    PYTHONDONTWRITEBYTECODE: '1',
    ...extra,
  };
}
// The same for the bot itself: its terminal is the package behind a Python worker.
export function standinTerminal(extra = {}) {
  return { ORVIK_TERMINAL: 'python', ORVIK_MT5_PYTHON: PYTHON, ...standinPython(extra) };
}

// One route of the bot: a GET without a body, a POST with one.
function fetchRoute(base, route, body) {
  return fetch(base + route, body === undefined ? { cache: 'no-store' }
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// The JSON a route answers, whatever its status (/api/health answers 503 while unhealthy).
export async function apiAt(base, route, body) {
  return (await fetchRoute(base, route, body)).json();
}

// The JSON of a route that must answer 200.
export async function apiOk(base, route, body) {
  const res = await fetchRoute(base, route, body);
  assert.equal(res.status, 200, `${route} answered ${res.status}`);
  return res.json();
}

// The Python worker's process ids in a log, oldest first.
export function workerPids(log) {
  return [...log.matchAll(/mt5 worker started \(pid (\d+)\)/g)].map((m) => Number(m[1]));
}

// The bot's data folder for an environment made by cleanEnv.
export function dataDirOf(env) {
  return path.join(env.LOCALAPPDATA, 'OrvikBotTrader');
}

// settings.dist.json with the test's changes (a section given as an object changes only
// the keys it names), written where the bot reads its settings.
export function writeSettings(dataDir, changes) {
  const settings = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config', 'settings.dist.json'), 'utf8'));
  // The shipped session closes at 23:59:00 local time: a test that trades must not fail
  // for having run in the last minute of a day.
  settings.session_end = '23:59:59.999999';
  for (const [k, v] of Object.entries(changes)) {
    const section = v !== null && typeof v === 'object' && !Array.isArray(v);
    settings[k] = section ? { ...settings[k], ...v } : v;
  }
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
}

// The dashboard address the bot printed or logged, with its port.
export function findAddress(text) {
  const m = text.match(/dashboard (?:->|ready at)\s+(http:\/\/127\.0\.0\.1:(\d+))\/?/);
  return m && Number(m[2]) > 0 ? { url: m[1], port: Number(m[2]) } : null;
}

// Starts the bot in browser mode (kept from opening a browser) and returns once it serves:
// { proc, output, log(), url, port, waitFor(), api() }. The address is printed on standard
// output and logged; either one will do, so a buffered standard output cannot hold the test
// up.
// log() is this run's part of the log file only: a bot started again on the same data
// folder appends to the earlier runs' log, whose addresses and lines are not this run's.
export async function startBot(exe, env, args = ['--browser', '--host', '127.0.0.1', '--port', '0']) {
  const logFile = path.join(dataDirOf(env), 'logs', 'bot.log');
  let logStart = 0;
  try {
    logStart = fs.statSync(logFile).size;
  } catch {
    // No log yet: this run writes the first line.
  }
  const proc = spawn(exe, args, { env: { BROWSER: 'true', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const bot = { proc, output: '', url: '', port: 0 };
  proc.stdout.on('data', (d) => { bot.output += d; });
  proc.stderr.on('data', (d) => { bot.output += d; });
  bot.log = () => {
    let bytes;
    try {
      bytes = fs.readFileSync(logFile);
    } catch {
      return '';
    }
    // A file shorter than at the start was rotated during this run: all of it is this run's.
    return (bytes.length >= logStart ? bytes.subarray(logStart) : bytes).toString('utf8');
  };
  bot.waitFor = (what, fn, timeoutMs, everyMs) =>
    waitFor(what, fn, timeoutMs, everyMs, () => `\n--- bot log ---\n${bot.log().slice(-4000)}`);
  const exited = new Promise((resolve) => proc.once('exit', (code, sig) => resolve(`exited (${code ?? sig})`)));
  const found = await Promise.race([
    bot.waitFor('the dashboard address', () => findAddress(bot.output + '\n' + bot.log()), 30000),
    exited.then((why) => { throw new Error(`the bot ${why} before serving:\n${bot.output}`); }),
  ]);
  Object.assign(bot, found);
  bot.api = (route, body) => apiAt(bot.url, route, body);
  return bot;
}

// SIGTERM, then SIGKILL if the bot is still there after five seconds.
export async function stopBot(bot) {
  if (!bot || bot.proc.exitCode !== null || bot.proc.signalCode !== null) return;
  bot.proc.kill('SIGTERM');
  await new Promise((r) => {
    const t = setTimeout(() => { bot.proc.kill('SIGKILL'); r(); }, 5000);
    bot.proc.once('exit', () => { clearTimeout(t); r(); });
  });
}

// Headless Chromium with a fresh profile below dir.
export function launchChromium(dir, { viewport = { width: 1400, height: 900 }, args = [], ...options } = {}) {
  return chromium.launchPersistentContext(fs.mkdtempSync(path.join(dir, 'chromium-')), {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    ...options,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
}

// The context's first page, with the tests' default timeout.
export async function firstPage(context) {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(20000);
  return page;
}

// A screenshot kept in <build>/e2e-screens/.
export function shot(page, name, options = { fullPage: true }) {
  fs.mkdirSync(SCREENS, { recursive: true });
  return page.screenshot({ path: path.join(SCREENS, name), ...options });
}
