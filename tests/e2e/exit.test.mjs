// How the installed bot ends on SIGTERM and SIGINT. Idle, it ends at once. With a terminal
// call that never returns (the stand-in MetaTrader5 module stalls it, ORVIK_STANDIN_STALL)
// it still ends within the exit grace and a small margin: the log says so in its last
// lines, the stalled worker process is gone with it, and the journal is whole.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SIGNAL_SETTINGS, writeSignalBars } from './signal_bars.mjs';
import {
  PYTHON, cleanEnv, dataDirOf, installBot, readText, standinTerminal, startBot, stopBot, waitFor, workerPids,
  writeSettings,
} from './support.mjs';

const GRACE_MS = 5000;               // app/exit_deadline.h
// Room for the process to end once the grace is over, on a machine shared with other
// builds; far below the stalled call's own time-out (order_send waits 20 s).
const MARGIN_MS = 2000;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-exit-'));
const prefix = path.join(tmp, 'prefix');
const barsFile = path.join(tmp, 'bars.csv');
let exe = '';
const started = [];

before(() => {
  exe = installBot(prefix);
  writeSignalBars(barsFile, prefix, tmp);
});

after(async () => {
  for (const bot of started) await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A bot on the Python worker with the stand-in module in a data folder of its own; `stall`
// names the module function that never returns, if any.
async function startPythonBot(name, { stall = '', live = false } = {}) {
  const root = path.join(tmp, name);
  const env = cleanEnv(root, standinTerminal({
    ORVIK_STANDIN_BARS: barsFile,
    ORVIK_STANDIN_ORDERS: path.join(root, 'orders.jsonl'),
    ...(stall ? { ORVIK_STANDIN_STALL: stall } : {}),
  }));
  writeSettings(dataDirOf(env), { ...SIGNAL_SETTINGS, dry_run: !live });
  const bot = await startBot(exe, env);
  bot.journal = path.join(dataDirOf(env), 'trades.db');
  started.push(bot);
  return bot;
}

// Sends the signal and gives the milliseconds until the process had ended, and how.
async function endWith(bot, signal) {
  const t0 = Date.now();
  const ended = new Promise((resolve) => bot.proc.once('exit', (code, sig) => resolve({ code, sig })));
  bot.proc.kill(signal);
  const result = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 60000))]);
  assert.ok(result, `the bot was still running a minute after ${signal}`);
  return { ms: Date.now() - t0, ...result };
}

// A process that runs: one that exists and is no zombie (a killed worker is one until init
// has reaped it).
function alive(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  return stat !== '' && stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

// The workers the bot started, each gone within a moment of its end (SIGKILL takes effect
// asynchronously).
async function assertWorkersGone(bot) {
  const pids = workerPids(bot.log());
  assert.ok(pids.length > 0, 'no worker was started');
  await waitFor('the workers to be gone', () => pids.every((pid) => !alive(pid)), 2000, 50,
    () => ` (still running: ${pids.filter(alive).join(', ')})`);
}

// SQLite's own check of the journal file, through Debian's Python.
function journalCheck(file) {
  assert.ok(fs.existsSync(file), `no journal at ${file}`);
  return execFileSync(PYTHON, ['-c',
    'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); ' +
    'print(c.execute("pragma integrity_check").fetchone()[0]); ' +
    'print(c.execute("select count(*) from trades").fetchone()[0])', file], { encoding: 'utf8' }).trim().split('\n');
}

function lastLines(log, n) {
  return log.trimEnd().split('\n').slice(-n);
}

describe('the bot ends on SIGTERM and SIGINT', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    it(`idle, it ends at once on ${signal}`, async () => {
      const bot = await startPythonBot(`idle-${signal}`);
      await bot.waitFor('a tick through the worker', () => /worker: MetaTrader5 stand-in: initialize/.test(bot.log()));
      const { ms, code, sig } = await endWith(bot, signal);
      console.log(`idle bot ended ${ms} ms after ${signal}`);
      assert.equal(code, 0, `ended by ${sig}`);
      // It ends on its own, well before the grace would end it (about half a second on an
      // idle machine; a loaded one slows the last tick and the worker's exit by seconds).
      assert.ok(ms < GRACE_MS, `took ${ms} ms`);
      const log = bot.log();
      assert.match(log, new RegExp(`\\| web \\| stopping \\(${signal}\\); work in flight has ${GRACE_MS} ms to end`));
      assert.doesNotMatch(log, /still busy/);
      await assertWorkersGone(bot);
      assert.equal(journalCheck(bot.journal)[0], 'ok');
      assert.doesNotMatch(bot.output, /terminate called|Aborted|Sanitizer/);
    });
  }

  for (const signal of ['SIGTERM', 'SIGINT']) {
    it(`with a tick stalled in copy_rates_from_pos, it ends within the grace on ${signal}`, async () => {
      const bot = await startPythonBot(`stalled-${signal}`, { stall: 'copy_rates_from_pos' });
      await bot.waitFor('the stalled call', () => /worker: stalling copy_rates_from_pos/.test(bot.log()), 30000);
      const { ms, code, sig } = await endWith(bot, signal);
      console.log(`bot with a stalled tick ended ${ms} ms after ${signal}`);
      assert.equal(code, 0, `ended by ${sig}`);
      assert.ok(ms < GRACE_MS + MARGIN_MS, `took ${ms} ms`);
      // Written and flushed: the stop, and as the very last record the end at the grace.
      const log = bot.log();
      assert.match(log, new RegExp(`\\| web \\| stopping \\(${signal}\\); work in flight has ${GRACE_MS} ms to end`));
      assert.match(lastLines(log, 1)[0], new RegExp(`WARNING\\s*\\| web \\| still busy ${GRACE_MS} ms after the stop; ending now$`),
        log.slice(-2000));
      await assertWorkersGone(bot);
      assert.equal(journalCheck(bot.journal)[0], 'ok');
    });
  }

  it('with an order in flight and a command waiting behind it, it ends within the grace; the journal is whole',
    async () => {
      const bot = await startPythonBot('order', { stall: 'order_send', live: true });
      const post = (body) => fetch(bot.url + '/api/action', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      await bot.waitFor('the account through the worker', async () =>
        (await (await fetch(bot.url + '/api/state')).json()).connected === true, 30000);
      assert.equal((await (await post({ action: 'start' })).json()).ok, true);
      await bot.waitFor('the stalled order', () => /worker: stalling order_send/.test(bot.log()), 30000);
      // A dashboard request waiting for the engine, which is busy with the order.
      const waiting = post({ action: 'pause' }).then((r) => r.json()).catch((e) => ({ failed: String(e) }));

      const { ms, code, sig } = await endWith(bot, 'SIGTERM');
      console.log(`bot with an order in flight ended ${ms} ms after SIGTERM`);
      assert.equal(code, 0, `ended by ${sig}`);
      assert.ok(ms < GRACE_MS + MARGIN_MS, `took ${ms} ms`);
      const answer = await waiting;
      assert.notEqual(answer.ok, true, 'the pause ran after the stop');
      assert.match(lastLines(bot.log(), 1)[0], /still busy \d+ ms after the stop; ending now$/);
      await assertWorkersGone(bot);
      // The journal opens whole; the order that never got its answer left no row.
      assert.deepEqual(journalCheck(bot.journal), ['ok', '0']);
    });
});
