// Browser test of the dashboard against the real bot: an installed copy (so it runs in
// the packaged layout with its data in a scratch folder) serves on 127.0.0.1, and
// Debian's Chromium, driven by playwright-core, uses the pages as a trader would.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
// Screenshots of each step are kept in <build>/e2e-screens/.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, shot, startBot, stopBot, waitFor,
} from './support.mjs';

// A secret that only the environment holds: the dashboard must say it is set and never
// show it. A second one is typed into the page and must not come back either.
const ENV_PASSWORD = 'e2e-mt5-pass-7f3a91';
const TYPED_TOKEN = 'e2e-telegram-token-c4d2e8';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-dashboard-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp, { ORVIK_MT5_PASSWORD: ENV_PASSWORD });
const dataDir = dataDirOf(env);

let bot = null;
let baseUrl = '';
let context = null;
let page = null;
const pageErrors = [];
const apiFailures = [];
const bodiesSeen = [];

async function getJson(p) {
  const res = await fetch(baseUrl + p, { cache: 'no-store' });
  return { status: res.status, body: await res.json() };
}

before(async () => {
  const exe = installBot(prefix);
  assert.ok(fs.existsSync(path.join(prefix, 'share', 'OrvikBotTrader', 'dashboard', 'web',
    'vendor', 'lightweight-charts.standalone.production.js')), 'the chart library was not installed');

  bot = await startBot(exe, env);
  baseUrl = bot.url;

  context = await launchChromium(tmp, { acceptDownloads: true });
  page = await firstPage(context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('response', async (res) => {
    const url = res.url();
    if (!url.startsWith(baseUrl)) return;
    if (res.status() >= 400) apiFailures.push(`${res.request().method()} ${url} -> ${res.status()}`);
    try {
      bodiesSeen.push(await res.text());
    } catch { /* a download or a body already gone */ }
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Counts the chart pixels painted in the candle colours, which only drawn candles give.
async function candlePixels() {
  return page.evaluate(() => {
    let count = 0;
    for (const canvas of document.querySelectorAll('#chart canvas')) {
      if (!canvas.width || !canvas.height) continue;
      const ctx = canvas.getContext('2d');
      if (!ctx) continue;
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
        const near = (R, G, B) => Math.abs(r - R) < 12 && Math.abs(g - G) < 12 && Math.abs(b - B) < 12;
        if (near(0x26, 0xa6, 0x9a) || near(0xef, 0x53, 0x50)) count++;
      }
    }
    return count;
  });
}

describe('dashboard in the browser', () => {
  it('loads, polls the state and draws the candles with their indicators', async () => {
    await page.goto(baseUrl + '/app');
    assert.equal(await page.title(), 'Orvik Bot Trader — Dashboard');
    await page.waitForSelector('#status[data-status="IDLE"]');
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.bars) > 0);
    const bars = Number(await page.getAttribute('#chart', 'data-bars'));
    assert.ok(bars > 0 && bars <= 220, `chart bars: ${bars}`);
    await page.waitForFunction(() => Number(document.querySelector('#rsi-chart').dataset.points) > 0);

    const state = (await getJson('/api/state')).body;
    assert.equal(state.ok, true);
    assert.equal(await page.textContent('#mode'), state.mode);
    assert.equal(await page.textContent('#symbol'), state.symbol);
    assert.equal(await page.isVisible('#simulated'), state.simulated === true);

    // After a few polls the chart holds exactly the candles of the newest state (the
    // simulated feed redraws its whole history on every tick).
    await page.waitForTimeout(2500);
    const { drawn, sent } = await page.evaluate(() => ({
      drawn: window.orvikDashboard.chartBars().map((b) => [b.time, b.open, b.high, b.low, b.close]),
      sent: window.orvikDashboard.state.candles.map((c) => [Date.parse(c.t + 'Z') / 1000, c.o, c.h, c.l, c.c]),
    }));
    assert.deepEqual(drawn, sent);

    // Give the chart a frame to paint, then look for candle colours on its canvases.
    await waitFor('candles painted on the chart', async () => (await candlePixels()) > 50, 10000, 200);
    assert.equal(await page.isVisible('#error-banner'), false, await page.textContent('#error-text'));
    await shot(page, '01-dashboard.png');
  });

  it('Start turns the status to RUNNING and shows the answer', async () => {
    await page.click('#btn-start');
    await page.waitForSelector('#status[data-status="RUNNING"]', { timeout: 40000 });
    await page.waitForSelector('#action-result.ok');
    assert.match(await page.textContent('#action-result'), /Start: done/);
    assert.equal((await getJson('/api/state')).body.status, 'RUNNING');
    await shot(page, '02-running.png');
  });

  it('a backtest shows its summary, trade table and equity curve', async () => {
    await page.fill('#backtest-bars', '1000');
    await page.click('#btn-backtest');
    await page.waitForSelector('#backtest-result.ok, #backtest-result.error', { timeout: 60000 });
    assert.match(await page.textContent('#backtest-result'), /Backtest done/,
      await page.textContent('#backtest-result'));
    assert.ok(await page.isVisible('#backtest-table'));
    assert.ok(await page.isVisible('#backtest-summary'));
    const trades = Number(await page.getAttribute('#backtest-table', 'data-trades'));
    const rows = await page.$$eval('#backtest-table tbody tr:not(.empty-row)', (r) => r.length);
    assert.equal(rows, trades);
    assert.equal(await page.textContent('#bt-trades'), String(trades));
    assert.equal(Number(await page.getAttribute('#equity-chart', 'data-points')), trades + 1);
    assert.equal(Number(await page.getAttribute('#equity-chart', 'data-markers')), trades);
    await page.locator('#backtest-card').scrollIntoViewIfNeeded();
    await shot(page, '03-backtest.png');
  });

  it('a settings save round-trips without exposing a secret', async () => {
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    // The password held only by the environment shows as set, with an empty field.
    assert.equal(await page.getAttribute('#settings-fields [data-path="mt5.password"]', 'data-set'), 'true');
    assert.equal(await page.inputValue('#set-mt5-password'), '');

    await page.fill('#set-lot-size', '0.35');
    await page.fill('#set-telegram-bot-token', TYPED_TOKEN);
    await page.click('#btn-settings-save');
    await page.waitForSelector('#settings-result.ok, #settings-result.error', { timeout: 60000 });
    assert.match(await page.textContent('#settings-result'), /Saved/, await page.textContent('#settings-result'));

    // A save rebuilds the bot, which then waits idle until started again.
    await page.waitForSelector('#status[data-status="IDLE"]');

    const { body } = await getJson('/api/settings');
    assert.equal(body.config.lot_size, 0.35);
    assert.equal(body.config.mt5.password, '__KEEP__');
    const onDisk = JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
    assert.equal(onDisk.lot_size, 0.35);
    assert.equal(onDisk.mt5.password, '');
    assert.equal(onDisk.telegram.bot_token, '', 'a token without "remember" must not be stored');

    await page.reload();
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    assert.equal(await page.inputValue('#set-lot-size'), '0.35');
    assert.equal(await page.inputValue('#set-mt5-password'), '');
    assert.equal(await page.inputValue('#set-telegram-bot-token'), '');
    const html = await page.content();
    for (const secret of [ENV_PASSWORD, TYPED_TOKEN]) {
      assert.ok(!html.includes(secret), 'a secret is in the page');
      assert.ok(!bodiesSeen.some((b) => b.includes(secret)), 'a secret came back from the server');
      assert.ok(!bot.log().includes(secret), 'a secret reached the log');
    }
    await page.locator('#settings-card').scrollIntoViewIfNeeded();
    await shot(page, '04-settings.png');
  });

  it('the trade history loads and exports as CSV', async () => {
    await page.waitForFunction(() => document.querySelector('#history-table').dataset.rows !== undefined);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-link')]);
    assert.equal(download.suggestedFilename(), 'orvik_trades.csv');
    const file = await download.path();
    assert.ok(file && fs.readFileSync(file, 'utf8').length > 0, 'the CSV is empty');
    await page.waitForSelector('#history-result.ok');
  });

  it('the running bot\'s balance and equity draw as a time chart beside the trade curve', async () => {
    // Start recorded a reading on its first tick; the page asks again at once.
    await waitFor('an equity reading', async () => (await getJson('/api/equity')).body.points.length > 0, 20000, 200);
    const { body } = await getJson('/api/equity');
    assert.equal(body.ok, true);
    assert.deepEqual(Object.keys(body.points[0]), ['t', 'balance', 'equity']);
    await page.evaluate(() => window.orvikDashboard.loadAccountEquity(true));
    await page.waitForSelector('#account-equity-wrap:not(.hidden)');
    assert.ok(Number(await page.getAttribute('#account-equity', 'data-points')) >= 1);
    const box = await page.locator('#account-equity').boundingBox();
    assert.ok(box && box.width > 200 && box.height > 100, `chart box ${JSON.stringify(box)}`);
    assert.ok(await page.$eval('#account-equity', (d) => [...d.querySelectorAll('canvas')].some((c) => c.width > 0)));
    assert.equal(await page.textContent('#account-equity-note'), '');
    await page.locator('#history-card').scrollIntoViewIfNeeded();
    await shot(page, '04b-account-equity.png');
  });

  it('the history shows its costs and stops on demand', async () => {
    const header = page.locator('#history-table th.cost-col').first();
    assert.equal(await header.isVisible(), false);
    await page.check('#history-costs');
    assert.equal(await header.isVisible(), true);
    assert.deepEqual(await page.$$eval('#history-table th.cost-col', (t) => t.map((c) => c.textContent)),
      ['SL', 'TP', 'Commission', 'Swap']);
    await page.uncheck('#history-costs');
    assert.equal(await header.isVisible(), false);
  });

  it('the home and download pages answer at their addresses', async () => {
    await page.goto(baseUrl + '/');
    await page.waitForFunction(() => {
      const s = document.querySelector('#home-state');
      return s && /IDLE|RUNNING|PAUSED|STOPPED/.test(s.textContent);
    });
    assert.equal(await page.getAttribute('#open-dashboard', 'href'), '/app');
    await shot(page, '05-home.png');

    await page.goto(baseUrl + '/download');
    await page.waitForFunction(() => !/Checking/.test(document.querySelector('#download-note').textContent));
    const info = await getJson('/api/download/info');
    const note = await page.textContent('#download-note');
    if (info.body.ok) assert.match(note, new RegExp(info.body.version.replace(/\./g, '\\.')));
    else assert.match(note, /not available/);
    await shot(page, '06-download.png');
  });

  it('every status badge turns grey while the state cannot be fetched, and back once it can', async () => {
    const badges = [['#status', 'status'], ['#mode', 'mode'], ['#connected', 'connected'], ['#halted', 'halted']];
    await page.goto(baseUrl + '/app');
    await page.waitForFunction(() => !['', 'unknown'].includes(document.querySelector('#connected').dataset.connected));

    // The bot stops answering: a dead bot must not look like one that runs.
    await page.route('**/api/state', (route) => route.abort());
    await page.waitForSelector('#status[data-status="unknown"]', { timeout: 20000 });
    const grey = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--muted)';
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    for (const [id, key] of badges) {
      assert.equal(await page.textContent(id), 'unknown', id);
      assert.equal(await page.getAttribute(id, `data-${key}`), 'unknown', id);
      assert.equal(await page.$eval(id, (n) => getComputedStyle(n).color), grey, id);
    }
    assert.equal(await page.isVisible('#simulated'), false);
    assert.ok(await page.isVisible('#error-banner'));
    await shot(page, '07-unknown.png');

    // The next poll that gets through brings every badge back.
    await page.unroute('**/api/state');
    await page.waitForFunction(() => document.querySelector('#halted').dataset.halted !== 'unknown', null,
      { timeout: 20000 });
    for (const [id] of badges) assert.notEqual(await page.textContent(id), 'unknown', id);
  });

  it('the theme is this browser\'s choice: kept over a reload, never saved to the bot', async () => {
    await page.goto(baseUrl + '/app');
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    assert.equal(await page.$('#settings-fields [data-path="dark_mode"]'), null, 'no dark mode field to save');
    const before = await getJson('/api/settings');
    const posts = [];
    const watch = (req) => { if (req.method() !== 'GET') posts.push(req.url()); };
    page.on('request', watch);
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const dark = await background();

    await page.click('#btn-theme');
    assert.equal(await page.evaluate(() => document.body.classList.contains('light')), true);
    assert.notEqual(await background(), dark);
    assert.equal(await page.textContent('#btn-theme'), 'Dark mode');
    await shot(page, '08-light.png');

    await page.reload();
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    assert.equal(await page.evaluate(() => document.body.classList.contains('light')), true, 'kept over a reload');
    await page.click('#btn-theme');
    assert.equal(await background(), dark);
    page.off('request', watch);

    assert.deepEqual(posts, [], 'switching the theme sent something to the bot');
    assert.deepEqual((await getJson('/api/settings')).body, before.body);
  });

  it('met no script error and no refused request', () => {
    assert.deepEqual(pageErrors, []);
    // The download information may be missing on a build without the installer archive.
    const unexpected = apiFailures.filter((f) => !/\/api\/download\/info -> 404$/.test(f));
    assert.deepEqual(unexpected, []);
  });
});
