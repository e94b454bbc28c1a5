// The settings form in Chromium against an installed bot: a refused save names the
// field by its label, marks it and scrolls it into view, and a later success clears
// the banner and the marks; number fields carry the bounds a save takes; Telegram has
// one switch, two lines on where its token and chat id come from, and a test button.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
// Screenshots are kept in <build>/e2e-screens/.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, shot, startBot, stopBot,
} from './support.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-settings-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp);
const dataDir = dataDirOf(env);

let bot = null;
let baseUrl = '';
let context = null;
let page = null;
const pageErrors = [];

before(async () => {
  const exe = installBot(prefix);
  bot = await startBot(exe, env);
  baseUrl = bot.url;
  // A short window, so that the form's first fields are out of view from its save button.
  context = await launchChromium(tmp, { viewport: { width: 1366, height: 520 } });
  page = await firstPage(context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(baseUrl + '/app');
  await page.waitForSelector('#settings-form[data-loaded="true"]');
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

const onDisk = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));

// Whether the element is wholly inside the window.
const inView = (sel) => page.$eval(sel, (node) => {
  const r = node.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight;
});

// Submits the form from its bottom, as a click on Save would, and waits for the outcome.
async function saveFromTheBottom() {
  await page.evaluate(() => {
    document.getElementById('settings-result').className = 'result';
    window.scrollTo(0, document.documentElement.scrollHeight);
  });
  await page.locator('#btn-settings-save').click();
  await page.waitForSelector('#settings-result.ok, #settings-result.warn, #settings-result.error', { timeout: 60000 });
  return page.textContent('#settings-result');
}

describe('settings fields', () => {
  it('number fields carry the bounds a save takes', async () => {
    const bounds = async (id) => [await page.getAttribute(id, 'min'), await page.getAttribute(id, 'max')];
    assert.deepEqual(await bounds('#set-lot-size'), ['0', '1000']);
    assert.deepEqual(await bounds('#set-risk-percent'), ['0', '100']);
    assert.deepEqual(await bounds('#set-stop-loss-points'), ['0', null]);
    // The longest fast EMA the most candles per tick leave room for beside RSI 14 and EMA 50.
    assert.deepEqual(await bounds('#set-indicators-ema-fast'), ['1', '99935']);
    assert.deepEqual(await bounds('#set-poll-interval-ms'), ['0', '86400000']);
    // The fewest candles the shipped periods leave a signal with: 14 + 48 + 50 + 1.
    assert.deepEqual(await bounds('#set-candle-count'), ['113', '100000']);
  });

  it('a refused save names the field by its label, marks it and brings it into view', async () => {
    const saved = (await (await fetch(baseUrl + '/api/settings')).json()).config.lot_size;
    await page.fill('#set-lot-size', '5000');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    assert.equal(await inView('#set-lot-size'), false, 'the field starts out of view');
    const text = await saveFromTheBottom();
    assert.match(text, /^Save failed: Lot size: 5000(\.0)? must be above 0 and at most 1000(\.0)?$/, text);
    assert.ok(!text.includes('lot_size'), 'the JSON key is shown instead of the label');
    assert.match(await page.textContent('#error-text'), /Settings save failed: Lot size: 5000/);
    assert.equal(await page.isVisible('#error-banner'), true);

    const field = '#settings-fields .field[data-path="lot_size"]';
    assert.equal(await page.$eval(field, (n) => n.classList.contains('field-invalid')), true);
    assert.equal(await page.getAttribute('#set-lot-size', 'aria-invalid'), 'true');
    assert.equal(await page.getAttribute('#set-lot-size', 'aria-describedby'), 'settings-result');
    await page.waitForFunction(() => {
      const r = document.getElementById('set-lot-size').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'set-lot-size');
    assert.equal(await page.$$eval('#settings-fields .field-invalid', (n) => n.length), 1);
    assert.equal((await (await fetch(baseUrl + '/api/settings')).json()).config.lot_size, saved, 'nothing was saved');
    await shot(page, 'settings-refused.png', { fullPage: false });

    // A refusal of another field moves the mark there; a group's field is found inside it.
    await page.fill('#set-lot-size', '0.02');
    await page.fill('#set-indicators-ema-fast', '0');
    const second = await saveFromTheBottom();
    assert.match(second, /^Save failed: EMA fast period: 0 must be from 1 to 100000$/, second);
    assert.equal(await page.getAttribute('#set-indicators-ema-fast', 'aria-invalid'), 'true');
    assert.equal(await page.getAttribute('#set-lot-size', 'aria-invalid'), null);
    assert.equal(await page.$$eval('#settings-fields .field-invalid', (n) => n.length), 1);
  });

  it('a later success clears the banner and the marks', async () => {
    await page.fill('#set-indicators-ema-fast', '48');
    const text = await saveFromTheBottom();
    assert.match(text, /Saved/, text);
    assert.equal(await page.$$eval('#settings-fields .field-invalid', (n) => n.length), 0);
    assert.equal(await page.$$eval('#settings-fields [aria-invalid]', (n) => n.length), 0);
    assert.equal(await page.isVisible('#error-banner'), false);
    assert.equal(onDisk().lot_size, 0.02);
  });

  it('Telegram has one switch for both settings, says where its token and chat id come from, and tests them', async () => {
    assert.equal(await page.$('#settings-fields [data-path="enable_notifications"]'), null, 'a second switch is shown');
    assert.equal(await page.textContent('label[for="set-telegram-enabled"]'), 'Telegram notifications');
    const help = await page.textContent('#settings-fields .telegram-help');
    assert.match(help, /@BotFather/);
    assert.match(help, /Chat id:/);

    // The shipped settings have Telegram off: the switch is off, and turning it on sets both keys.
    assert.equal(await page.isChecked('#set-telegram-enabled'), false);
    await page.check('#set-telegram-enabled');
    await page.fill('#set-telegram-chat-id', '12345');
    assert.match(await saveFromTheBottom(), /Saved/);
    let disk = onDisk();
    assert.equal(disk.enable_notifications, true);
    assert.equal(disk.telegram.enabled, true);
    assert.equal(disk.telegram.chat_id, '12345');
    assert.equal(await page.isChecked('#set-telegram-enabled'), true);
    await page.uncheck('#set-telegram-enabled');
    assert.match(await saveFromTheBottom(), /Saved/);
    disk = onDisk();
    assert.equal(disk.enable_notifications, false);
    assert.equal(disk.telegram.enabled, false);

    // No token anywhere: the answer says so, and nothing leaves the machine.
    await page.click('#btn-notify-test');
    await page.waitForSelector('#notify-test-result.error');
    assert.match(await page.textContent('#notify-test-result'), /^Not sent: No bot token: .*@BotFather/);
    await page.locator('#settings-fields fieldset[data-group="telegram"]').scrollIntoViewIfNeeded();
    await shot(page, 'settings-telegram.png', { fullPage: false });
  });

  it('met no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
