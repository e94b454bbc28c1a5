// The dashboard's controls in Chromium against an installed bot trading live on the
// simulated terminal: buttons follow the bot's state, actions that lose money or reset
// the day's limits take a second click, a manual BUY and the change of its stop loss from
// the positions table (the chart's line following), and a refused backtest does not
// leave the old result standing.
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

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-controls-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp, { ORVIK_TERMINAL: 'sim' });

let bot = null;
let baseUrl = '';
let context = null;
let page = null;
const pageErrors = [];
const actionsSent = [];

before(async () => {
  const exe = installBot(prefix);

  // Live settings: the simulated terminal takes real orders, so every close is a live one.
  writeSettings(dataDirOf(env), { dry_run: false, timeframe: 'M5', stop_loss_points: 200, take_profit_points: 300 });

  bot = await startBot(exe, env);
  baseUrl = bot.url;

  context = await launchChromium(tmp);
  page = await firstPage(context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url() === baseUrl + '/api/action') actionsSent.push(JSON.parse(req.postData()).action);
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

const BUTTONS = { start: '#btn-start', stop: '#btn-stop', pause: '#btn-pause', resume: '#btn-resume', close_all: '#btn-close-all' };

async function enabledButtons() {
  const on = [];
  for (const [name, sel] of Object.entries(BUTTONS)) if (!(await page.isDisabled(sel))) on.push(name);
  return on;
}

describe('dashboard controls on a live bot', () => {
  it('shows the timeframe with the symbol and the live mode', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForSelector('#status[data-status="IDLE"]');
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    await page.waitForFunction(() => document.querySelector('#timeframe').textContent === 'M5');
    assert.equal(await page.textContent('#mode'), 'LIVE');
  });

  it('enables only the buttons that apply through a start, pause, resume and stop cycle', async () => {
    // No position is open here, so Close all stays off throughout.
    await page.waitForSelector('#controls[data-settled="true"]');
    assert.deepEqual(await enabledButtons(), ['start']);
    const steps = [
      { press: 'start', status: 'RUNNING', enabled: ['stop', 'pause'] },
      { press: 'pause', status: 'PAUSED', enabled: ['stop', 'resume'] },
      { press: 'resume', status: 'RUNNING', enabled: ['stop', 'pause'] },
      { press: 'stop', status: 'STOPPED', enabled: ['start'] },
    ];
    for (const step of steps) {
      const before = actionsSent.length;
      await page.click(BUTTONS[step.press]);
      await page.waitForSelector('#action-result.ok');
      // Straight after "done" the same button cannot send the command a second time,
      // even while the page still shows the old state.
      assert.equal(await page.isDisabled(BUTTONS[step.press]), true, `${step.press} still enabled after done`);
      await page.click(BUTTONS[step.press], { force: true }).catch(() => {});
      await page.waitForSelector(`#status[data-status="${step.status}"]`, { timeout: 40000 });
      await page.waitForSelector('#controls[data-settled="true"]');
      assert.deepEqual(await enabledButtons(), step.enabled, `after ${step.press}`);
      assert.deepEqual(actionsSent.slice(before), [step.press], `commands sent for ${step.press}`);
      await page.evaluate(() => { document.querySelector('#action-result').className = 'result'; });
    }
    await shot(page, 'controls-01-stopped.png');
  });

  it('asks once more before resetting the limits', async () => {
    const before = actionsSent.length;
    await page.click('#btn-reset-limits');
    assert.equal(await page.textContent('#btn-reset-limits'), 'Confirm reset limits');
    assert.match(await page.getAttribute('#action-result', 'class'), /\bwarn\b/);
    assert.deepEqual(actionsSent.slice(before), [], 'the first click sent the command');
    await shot(page, 'controls-02-confirm.png');
    await page.click('#btn-reset-limits');
    await page.waitForSelector('#action-result.ok');
    assert.match(await page.textContent('#action-result'), /Reset limits: done/);
    assert.deepEqual(actionsSent.slice(before), ['reset_limits']);
  });

  it('opens a live BUY on a second click and moves its stop loss from the positions table at 1366 px', async () => {
    await page.setViewportSize({ width: 1366, height: 900 });
    const before = actionsSent.length;
    await page.click('#btn-buy');
    assert.equal(await page.textContent('#btn-buy'), 'Confirm live BUY');
    assert.deepEqual(actionsSent.slice(before), [], 'the first click sent the order');
    await page.click('#btn-buy');
    await page.waitForSelector('#action-result.ok');
    assert.match(await page.textContent('#action-result'), /Buy: done/);
    const row = page.locator('#positions-table tbody tr[data-ticket]');
    await row.first().waitFor();
    const ticket = await row.first().getAttribute('data-ticket');
    const slCell = row.first().locator('td').nth(4);
    const sl = Number((await slCell.textContent()).replace(/,/g, ''));
    assert.ok(sl > 0, `no stop loss shown: ${await slCell.textContent()}`);
    await page.waitForFunction((t) => (document.querySelector('#chart').dataset.priceLines || '').includes('sl:'), ticket);

    // The editor opens with the position's levels; one point further away is a valid stop loss.
    await row.first().locator('.edit-levels').click();
    const slInput = row.first().locator('.level-sl');
    assert.equal(Number(await slInput.inputValue()), sl);
    const moved = Math.round((sl - 1) * 100) / 100;
    await slInput.fill(String(moved));
    // The open editor stays inside the positions card: no level or button to scroll to.
    const card = await page.locator('#positions-card').boundingBox();
    for (const sel of ['.level-sl', '.level-tp', '.save-levels', '.cancel-levels']) {
      const box = await row.first().locator(sel).boundingBox();
      assert.ok(box && box.x >= card.x && box.x + box.width <= card.x + card.width,
        `${sel} outside the card: ${JSON.stringify(box)} in ${JSON.stringify(card)}`);
    }
    await shot(page, 'controls-03-edit-levels.png');
    const save = row.first().locator('.save-levels');
    await save.click();
    assert.equal(await save.textContent(), 'Confirm levels');
    await save.click();
    await page.waitForFunction((want) => {
      const cell = document.querySelector('#positions-table tbody tr[data-ticket] td:nth-child(5)');
      return cell && Number(cell.textContent.replace(/,/g, '')) === want;
    }, moved);
    assert.deepEqual(actionsSent.slice(before), ['buy', 'modify']);
    assert.equal(await row.first().locator('.level-editor').isVisible(), false, 'the editor stayed open');
    await page.waitForFunction((want) => (document.querySelector('#chart').dataset.priceLines || '').split(' ')
      .includes(`sl:${want}`), moved);

    // A stop loss above the bid is refused with the reason, and the editor stays open to correct it.
    await row.first().locator('.edit-levels').click();
    await slInput.fill(String(Math.round((sl + 50) * 100) / 100));
    await save.click();
    await save.click();
    await page.waitForSelector('#action-result.error');
    assert.match(await page.textContent('#action-result'), /Stop loss .* must be below the bid/);
    assert.equal(await row.first().locator('.level-editor').isVisible(), true);
    await row.first().locator('.cancel-levels').click();
    await page.evaluate(() => { document.querySelector('#action-result').className = 'result'; });
  });

  it('replaces the previous backtest with the error of an out-of-range bar count', async () => {
    await page.fill('#backtest-bars', '600');
    await page.click('#btn-backtest');
    await page.waitForSelector('#backtest-result.ok, #backtest-result.error', { timeout: 60000 });
    assert.match(await page.textContent('#backtest-result'), /Backtest done/);
    assert.equal(await page.isVisible('#backtest-summary'), true);
    for (const bars of ['50', '5001', '12.5']) {
      await page.fill('#backtest-bars', bars);
      await page.click('#btn-backtest');
      await page.waitForSelector('#backtest-result.error');
      assert.match(await page.textContent('#backtest-result'), /100 to 5000/, `bars ${bars}`);
      for (const sel of ['#backtest-summary', '#backtest-table', '#equity-chart']) {
        assert.equal(await page.isVisible(sel), false, `${sel} still shown after bars ${bars}`);
      }
    }
    await page.locator('#backtest-card').scrollIntoViewIfNeeded();
    await shot(page, 'controls-04-backtest-error.png');
  });

  it('keeps the state badges readable on a phone', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    for (const sel of ['#status', '#mode', '#connected', '#symbol']) {
      const box = await page.locator(sel).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${sel} off screen: ${JSON.stringify(box)}`);
    }
    await shot(page, 'controls-05-phone.png');
  });

  it('met no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
