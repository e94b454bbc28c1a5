// The journal on a full disk, end to end: the installed bot trades live on the stand-in
// MetaTrader5 module while the folder that holds trades.db is a small tmpfs the test has
// filled. The trade opened and closed meanwhile is kept in memory (journal_pending in
// /api/state, one "Journal write failed" line in the log) and lands in trades.db, once,
// in order and with its own values, on the first tick after the space comes back.
//
// The tmpfs is mounted inside a mount namespace of the bot's own (unshare), so it
// vanishes with the bot's process whatever ends the test: no mount is ever left behind.
// Mounting needs root (CI runs as root); elsewhere the test is skipped with the reason.
// The test reaches the mount through /proc/<bot>/root. The unit tests of the executor
// cover the same path with an injected write failure on any machine.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SIGNAL_SETTINGS, writeSignalBars } from './signal_bars.mjs';
import {
  cleanEnv, dataDirOf, installBot, readText, standinTerminal, startBot, stopBot, writeSettings,
} from './support.mjs';

const DISK_BYTES = 4 * 1024 * 1024;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-fulldisk-'));
const prefix = path.join(tmp, 'prefix');
const barsFile = path.join(tmp, 'bars.csv');
const ordersFile = path.join(tmp, 'orders.jsonl');
const seedDir = path.join(tmp, 'seed');  // the settings, copied onto the tmpfs once it is mounted
const logDir = path.join(tmp, 'logs');   // outside the tmpfs, so the log keeps working
const env = cleanEnv(tmp, standinTerminal({
  ORVIK_STANDIN_BARS: barsFile,
  ORVIK_STANDIN_ORDERS: ordersFile,
}));
const dataDir = dataDirOf(env);  // the journal's folder: the tmpfs

// Why the test cannot run here, or null.
function cannotMount() {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'mounting a tmpfs needs root';
  const probe = spawnSync('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c',
    'mount -t tmpfs -o size=64k orvik-probe "$0"', tmp], { encoding: 'utf8' });
  if (probe.error) return `unshare is not available: ${probe.error.message}`;
  if (probe.status !== 0) return `cannot mount a tmpfs in a mount namespace: ${probe.stderr.trim()}`;
  return null;
}
const skipReason = cannotMount();

let bot = null;
let diskDir = '';  // the tmpfs as the test reaches it

const orders = () => readText(ordersFile).split('\n').filter(Boolean).map((l) => JSON.parse(l));
const failedLines = () => bot.log().split('\n').filter((l) => l.includes('Journal write failed: '));

// Fills the tmpfs to the last block. Writes only after checking that the path is the
// bot's tmpfs of the expected size, and never more than that size, so a mistake can
// never fill a real disk.
function fillDisk() {
  const mounts = fs.readFileSync(`/proc/${bot.proc.pid}/mounts`, 'utf8').split('\n').map((l) => l.split(' '));
  const ours = mounts.find((m) => m[1] === dataDir);
  assert.ok(ours && ours[2] === 'tmpfs', `the data folder is not the bot's tmpfs: ${JSON.stringify(ours)}`);
  const { bavail, bsize } = fs.statfsSync(diskDir);
  assert.ok(bavail * bsize <= DISK_BYTES, `${bavail * bsize} bytes free: not the small tmpfs`);
  const fd = fs.openSync(path.join(diskDir, 'filler'), 'w');
  const chunk = Buffer.alloc(4096, 0x5a);
  let written = 0;
  try {
    while (written <= DISK_BYTES) {
      fs.writeSync(fd, chunk);
      written += chunk.length;
    }
    assert.fail('the tmpfs took more than its size');
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  } finally {
    fs.closeSync(fd);
  }
  assert.equal(fs.statfsSync(diskDir).bavail, 0);
}

before(async () => {
  if (skipReason) return;
  const exe = installBot(prefix);
  writeSignalBars(barsFile, prefix, tmp);
  writeSettings(seedDir, { ...SIGNAL_SETTINGS, dry_run: false });
  fs.mkdirSync(logDir, { recursive: true });
  fs.mkdirSync(dataDir, { recursive: true });
  // The same link below the mount point, so the test reads the log where the bot writes it.
  fs.symlinkSync(logDir, path.join(dataDir, 'logs'));

  // The mount, the settings and the log folder's link go in first; then the shell
  // becomes the bot, so the bot's pid is the namespace's only process.
  const script = 'mount -t tmpfs -o size="$1" orvik-journal "$2" && cp "$3/settings.json" "$2/" && ' +
    'ln -s "$4" "$2/logs" && shift 4 && exec "$@"';
  bot = await startBot('unshare', env, ['--mount', '--propagation', 'private', '--', 'sh', '-c', script, 'sh',
    String(DISK_BYTES), dataDir, seedDir, logDir, exe, '--browser', '--host', '127.0.0.1', '--port', '0']);
  diskDir = `/proc/${bot.proc.pid}/root${dataDir}`;
  await bot.waitFor('the journal on the tmpfs', () => fs.existsSync(path.join(diskDir, 'trades.db')));
});

after(async () => {
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('the journal on a full disk', { skip: skipReason || false }, () => {
  let position = null;

  it('keeps a trade opened and closed on the full disk in memory and says so', async () => {
    assert.deepEqual(await bot.api('/api/history'), []);
    fillDisk();
    assert.equal((await bot.api('/api/action', { action: 'start' })).ok, true);
    const state = await bot.waitFor('the BUY position with its record kept', async () => {
      const s = await bot.api('/api/state');
      return s.positions.some((p) => p.type === 'BUY') && s.journal_pending === 1 ? s : null;
    }, 30000);
    position = state.positions.find((p) => p.type === 'BUY');
    assert.equal(orders().length, 1);
    const failed = failedLines();
    assert.equal(failed.length, 1, failed.join('\n'));
    assert.match(failed[0], /1 record\(s\) kept in memory, retried every tick/);

    assert.equal((await bot.api('/api/action', { action: 'close_all' })).ok, true);
    await bot.waitFor('the close kept behind the open', async () => {
      const s = await bot.api('/api/state');
      return s.positions.length === 0 && s.journal_pending === 2;
    });
    // Several ticks on the full disk: still said once, nothing in the journal.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await bot.api('/api/state')).journal_pending, 2);
    assert.equal(failedLines().length, 1);
    assert.deepEqual(await bot.api('/api/history'), []);
  });

  it('writes both records, once and in order, on the first tick after space comes back', async (t) => {
    assert.ok(position, 'the first step did not open a position');
    fs.unlinkSync(path.join(diskDir, 'filler'));
    const freed = Date.now();
    await bot.waitFor('the kept records written', async () => (await bot.api('/api/state')).journal_pending === 0);
    t.diagnostic(`kept records written ${Date.now() - freed} ms after the space came back`);
    assert.match(bot.log(), /Journal write recovered: 2 kept record\(s\) written/);
    const rows = await bot.api('/api/history');
    assert.equal(rows.length, 1, JSON.stringify(rows));
    const [row] = rows;
    const [, close] = orders();
    assert.equal(row.ticket, position.ticket);
    assert.equal(row.type, 'BUY');
    assert.equal(row.entry, position.price_open);
    assert.equal(row.lot, 0.2);
    assert.equal(row.dry_run, false);
    assert.equal(close.position, position.ticket);
    assert.equal(row.exit, close.price);
    assert.ok(Math.abs(row.profit - (close.price - position.price_open) * 0.2) < 0.005, `profit ${row.profit}`);
    assert.equal(row.reason, 'Manual close (web)');
    assert.ok(row.time_open <= row.time_close, `${row.time_open} after ${row.time_close}`);
    // Written once: later ticks add nothing.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await bot.api('/api/history')).length, 1);
    assert.equal((await bot.api('/api/state')).journal_pending, 0);
  });
});
