// The dashboard in Chromium against an installed bot on the simulated terminal, started
// again on an account that holds a position of the bot's: the position is marked as not
// managed until Start, the settings' symbol field offers the terminal's symbols while it
// stays typeable, and a symbol the terminal does not offer is refused with its reason.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
// Screenshots are kept in <build>/e2e-screens/.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, shot, startBot, stopBot, writeSettings,
} from './support.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-symbols-'));
const env = cleanEnv(tmp, { ORVIK_TERMINAL: 'sim' });
const dataDir = dataDirOf(env);
const TICKET = 5000001;
const MARK = 'Not managed — press Start';
const SIM_SYMBOLS = ['Crash 500 Index', 'EURUSD', 'USDJPY', 'GBPUSD', 'Boom 1000 Index', 'Crash 1000 Index', 'GER40',
  'BTCUSD'];

let bot = null;
let context = null;
let page = null;
const pageErrors = [];

// The simulated broker's account as a run before the restart left it: one open BUY of
// the bot's (its magic number), without stops.
function writeAccount() {
  const now = Math.floor(Date.now() / 1000);
  const account = {
    format: 1, login: 51234567, balance: 10000.0, next_ticket: TICKET + 1, quotes: {},
    positions: [{
      ticket: TICKET, symbol: 'Crash 500 Index', type: 0, volume: 0.2, price_open: 2800.3, sl: 0.0, tp: 0.0,
      magic: 50014, comment: 'OrvikBotRSI', time: now - 600, time_update: now - 600, swap: 0.0,
      swap_day: Math.floor(now / 86400),
    }],
    deals: [],
  };
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'sim_account.json'), JSON.stringify(account));
}

before(async () => {
  const exe = installBot(path.join(tmp, 'prefix'));
  writeAccount();
  // Live, and nothing that closes the position by itself once the bot runs.
  writeSettings(dataDir, { dry_run: false, close_on_reverse: false });
  bot = await startBot(exe, env);
  context = await launchChromium(tmp);
  page = await firstPage(context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

const row = `#positions-table tr[data-ticket="${TICKET}"]`;

describe('a restarted bot on the simulated terminal', () => {
  it('marks the position it is not managing until Start', async () => {
    await page.goto(bot.url + '/app');
    await page.waitForSelector('#status[data-status="IDLE"]');
    await page.waitForSelector(`${row} .unmanaged-mark:not(.hidden)`);
    assert.equal((await page.textContent(`${row} .unmanaged-mark`)).trim(), MARK);
    assert.ok(await page.$eval(row, (tr) => tr.classList.contains('unmanaged')));
    await shot(page, 'position-not-managed.png');
  });

  it('offers the terminal\'s symbols in the symbol field and keeps it typeable', async () => {
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    const input = '#set-symbol';
    assert.equal(await page.getAttribute(input, 'list'), 'symbol-options');
    await page.waitForFunction((n) => document.querySelectorAll('#symbol-options option').length === n,
      SIM_SYMBOLS.length);
    const options = await page.$$eval('#symbol-options option', (os) => os.map((o) => [o.value, o.label]));
    assert.deepEqual(options.map(([value]) => value), SIM_SYMBOLS);
    assert.deepEqual(options.find(([value]) => value === 'EURUSD'), ['EURUSD', 'Euro vs US Dollar · 5 digits · full trading']);
    assert.equal(options.find(([value]) => value === 'GER40')[1], 'Germany 40 · 2 digits · close only');
    assert.match(await page.textContent('#symbol-source'), /^8 symbols offered by the connected terminal/);

    // Typed, not only picked: a name the list lacks reaches the bot, which refuses it.
    await page.fill(input, 'NOSUCHSYMBOL');
    await page.click('#btn-settings-save');
    await page.waitForSelector('#settings-result.error');
    // The refusal names the field by its label, then says why in the bot's own words.
    assert.equal(await page.textContent('#settings-result'), 'Save failed: Symbol: NOSUCHSYMBOL is not offered by OrvikSim-Demo');
    assert.equal(await page.getAttribute(input, 'aria-invalid'), 'true');
    assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8')).symbol, 'Crash 500 Index');
    await shot(page, 'symbol-refused.png');
  });

  it('clears the mark once Start hands the position to the bot', async () => {
    await page.waitForSelector('#controls[data-settled="true"]');
    await page.click('#btn-start');
    await page.waitForSelector('#status[data-status="RUNNING"]');
    await page.waitForSelector(`${row} .unmanaged-mark.hidden`, { state: 'attached' });
    assert.ok(!(await page.$eval(row, (tr) => tr.classList.contains('unmanaged'))));
    const state = await bot.api('/api/state');
    assert.equal(state.positions.find((p) => p.ticket === TICKET).managed, true);
    assert.deepEqual(pageErrors, []);
  });
});
