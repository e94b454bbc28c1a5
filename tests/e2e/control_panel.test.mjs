// Browser test of the owner's control panel against the real bot: an installed copy
// serves on 127.0.0.1 with its data in a scratch folder, the owner password is set with
// the installed setup tool, and Debian's Chromium, driven by playwright-core, signs in
// through the hidden address, watches the overview, keeps the customer list, changes a
// setting, signs out, and signs out everywhere.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
// Screenshots of each step are kept in <build>/e2e-screens/.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocket } from 'ws';
import {
  cleanEnv, dataDirOf, firstPage, installBot, launchChromium, shot, startBot, stopBot, waitFor,
} from './support.mjs';

const OWNER = 'owner';
const PASSWORD = 'e2e-owner-pass-51c9';
const BRIDGE_TOKEN = 'e2e-bridge-token-8d20';
const AGENT_LOGIN = 50777777;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-control-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp, { ORVIK_BRIDGE_TOKEN: BRIDGE_TOKEN });
const dataDir = dataDirOf(env);

let bot = null;
let baseUrl = '';
let panelPath = '';
let context = null;
let page = null;
let agent = null;
let telemetryTimer = null;
const pageErrors = [];

function owner(...args) {
  return execFileSync(path.join(prefix, 'bin', 'orvik-owner'), args, { env, encoding: 'utf8' });
}

before(async () => {
  const exe = installBot(prefix);
  assert.match(owner('set-password', '--username', OWNER, '--password', PASSWORD), /Password saved for user 'owner'/);
  panelPath = owner('url').trim();
  assert.match(panelPath, /^\/[A-Za-z0-9]{1,16}$/);

  bot = await startBot(exe, env);
  baseUrl = bot.url;
  // The printed panel address is the one the setup tool gives.
  await waitFor('the panel address', () => bot.output.includes(`Owner control panel   ->  ${baseUrl}${panelPath}`), 30000);

  context = await launchChromium(tmp, { viewport: { width: 1300, height: 900 }, acceptDownloads: true });
  page = await firstPage(context);
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  if (telemetryTimer) clearInterval(telemetryTimer);
  if (agent) agent.terminate();
  if (context) await context.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The engine controls that can be pressed, in the order the card shows them.
async function enabledControls() {
  return page.$$eval('#engine-card [data-action]', (buttons) =>
    buttons.filter((b) => !b.disabled).map((b) => b.dataset.action));
}

describe('owner control panel in the browser', () => {
  it('is hidden everywhere but under its token', async () => {
    for (const p of ['/control.html', '/control.js', `${panelPath}/control.css`]) {
      const res = await fetch(baseUrl + p);
      const text = await res.text();
      assert.ok(!text.includes('Orvik Bot Trader — Owner'), `${p} gave the panel away`);
    }
  });

  it('refuses a wrong password and signs in with the right one', async () => {
    await page.goto(baseUrl + panelPath);
    assert.equal(await page.title(), 'Orvik Bot Trader — Owner');
    await page.waitForSelector('#login-card:not(.hidden)');
    assert.equal(await page.isVisible('#login-unsecured'), false);
    await page.fill('#login-user', OWNER);
    await page.fill('#login-pass', 'not the password');
    await page.click('#btn-login');
    await page.waitForSelector('#login-result.error');
    assert.equal(await page.textContent('#login-result'), 'Invalid username or password.');
    await shot(page, 'control-01-login-refused.png');

    await page.fill('#login-pass', PASSWORD);
    await page.click('#btn-login');
    await page.waitForSelector('#panel:not(.hidden)');
    const cookies = await context.cookies(baseUrl);
    const session = cookies.find((c) => c.name === 'orvik_admin');
    assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));
  });

  it('shows the overview and keeps it fresh', async () => {
    await page.waitForSelector('#ov-status[data-status="IDLE"]');
    assert.equal(await page.textContent('#ov-mode'), 'DRY RUN');
    assert.equal(await page.getAttribute('#ov-bridge', 'data-connected'), 'false');
    assert.equal(await page.textContent('#ov-users-total'), '0');
    assert.deepEqual(await enabledControls(), ['start', 'close_all', 'reset_limits']);
    await page.click('#engine-card [data-action="start"]');
    await page.waitForSelector('#ov-status[data-status="RUNNING"]', { timeout: 40000 });
    await page.waitForSelector('#action-result.ok');
    await page.waitForFunction(() => !document.querySelector('#engine-card [data-action="pause"]').disabled);
    assert.deepEqual(await enabledControls(), ['stop', 'pause', 'close_all', 'reset_limits']);
    await page.waitForFunction(() => document.querySelector('#log-view').textContent.length > 0);
    await shot(page, 'control-02-overview.png');
  });

  it('offers only the controls that apply: a stopped bot can be started, never resumed', async () => {
    await page.click('#engine-card [data-action="stop"]');
    await page.waitForSelector('#ov-status[data-status="STOPPED"]', { timeout: 40000 });
    await page.waitForFunction(() => !document.querySelector('#engine-card [data-action="start"]').disabled);
    assert.deepEqual(await enabledControls(), ['start', 'close_all', 'reset_limits']);
    assert.equal(await page.isDisabled('#engine-card [data-action="resume"]'), true);
  });

  it('adds, edits, disables and deletes customers', async () => {
    await page.fill('#user-account', ' 50123456 ');
    await page.fill('#user-name', 'Alice <b>bold</b>');
    await page.fill('#user-email', 'alice@example.test');
    await page.click('#btn-user-save');
    await page.waitForSelector('#customers-table tr[data-account="50123456"]');
    // Markup typed into a field stays text.
    assert.equal(await page.$$eval('#customers-table b', (b) => b.length), 0);
    assert.equal(await page.textContent('#ov-users-total'), '1');

    await page.fill('#user-account', '50123456');
    await page.click('#btn-user-save');
    await page.waitForSelector('#users-result.error');
    assert.equal(await page.textContent('#users-result'), 'MT5 account 50123456 already exists.');

    await page.fill('#user-account', '50999999');
    await page.fill('#user-name', 'Bob');
    await page.click('#btn-user-save');
    await page.waitForSelector('#customers-table tr[data-account="50999999"]');
    const row = page.locator('#customers-table tr[data-account="50999999"]');
    await row.locator('button', { hasText: 'Edit' }).click();
    await page.fill('#user-notes', 'pays yearly');
    await page.click('#btn-user-save');
    await page.waitForFunction(() => /pays yearly/.test(document.querySelector('#customers-table tr[data-account="50999999"]').textContent));
    await row.locator('button', { hasText: 'Disable' }).click();
    await page.waitForFunction(() => /disabled/.test(document.querySelector('#customers-table tr[data-account="50999999"]').textContent));
    await page.waitForFunction(() => document.querySelector('#ov-users-active').textContent === '1');
    await page.locator('#customers-card').scrollIntoViewIfNeeded();
    await shot(page, 'control-03-customers.png');

    page.once('dialog', (d) => d.accept());
    await row.locator('button', { hasText: 'Delete' }).click();
    await page.waitForFunction(() => !document.querySelector('#customers-table tr[data-account="50999999"]'));
  });

  it('shows an attached agent\'s account in the overview and enters it as a customer', async () => {
    // A scripted agent on the npm ws client: authenticates, then sends telemetry every second.
    agent = new WebSocket(baseUrl.replace('http:', 'ws:') + '/bridge/ws', { perMessageDeflate: false });
    const authed = new Promise((resolve, reject) => {
      agent.on('message', (data) => {
        const msg = JSON.parse(data.toString('utf8'));
        if (msg.type === 'auth_ok') resolve();
        else if (msg.type === 'error') reject(new Error(msg.error));
      });
      agent.on('error', reject);
    });
    await new Promise((resolve, reject) => { agent.once('open', resolve); agent.once('error', reject); });
    agent.send(JSON.stringify({ type: 'auth', token: BRIDGE_TOKEN }));
    await authed;
    const telemetry = () => agent.send(JSON.stringify({
      type: 'telemetry',
      data: { account: { login: AGENT_LOGIN, server: 'Broker-Demo', name: 'Agent Anna', balance: 10250.5, currency: 'USD' } },
    }));
    telemetry();
    telemetryTimer = setInterval(telemetry, 1000);

    await page.waitForSelector('#ov-bridge[data-connected="true"]');
    assert.equal(await page.textContent('#ov-bridge-login'), String(AGENT_LOGIN));
    assert.equal(await page.textContent('#ov-bridge-server'), 'Broker-Demo');
    assert.equal(await page.textContent('#ov-bridge-balance'), '10,250.50 USD');
    await page.click('#btn-users-refresh');
    await page.waitForSelector(`#customers-table tr[data-account="${AGENT_LOGIN}"]`);
    const row = await page.textContent(`#customers-table tr[data-account="${AGENT_LOGIN}"]`);
    assert.match(row, /active/);
    assert.match(row, /UTC/, 'the row shows when the account was last seen');
    await page.waitForFunction(() => document.querySelector('#ov-users-total').textContent === '2');
    await shot(page, 'control-04-agent.png');
  });

  it('changes a setting', async () => {
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    assert.equal(await page.inputValue('#cset-mt5-password'), '');
    await page.fill('#cset-lot-size', '0.42');
    await page.click('#btn-settings-save');
    await page.waitForSelector('#settings-result.ok, #settings-result.error', { timeout: 60000 });
    assert.equal(await page.textContent('#settings-result'), 'Saved');
    const onDisk = JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
    assert.equal(onDisk.lot_size, 0.42);
    await page.waitForSelector('#ov-status[data-status="IDLE"]');
    assert.equal(await page.inputValue('#cset-lot-size'), '0.42');
    await page.locator('#settings-card').scrollIntoViewIfNeeded();
    await shot(page, 'control-05-settings.png');
  });

  it('turns dry run off only after a second, deliberate click', async () => {
    await page.waitForSelector('#settings-form[data-loaded="true"]');
    const onDisk = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
    assert.equal(onDisk().dry_run, true);
    await page.uncheck('#cset-dry-run');
    await page.click('#btn-settings-save');
    await page.waitForSelector('#settings-result.error');
    assert.match(await page.textContent('#settings-result'), /Click again to confirm/);
    assert.equal(await page.textContent('#btn-settings-save'), 'Confirm: trade LIVE');
    assert.equal(onDisk().dry_run, true, 'one click saved live trading');

    await page.click('#btn-settings-save');
    await page.waitForFunction(() => document.querySelector('#settings-result').textContent === 'Saved',
      null, { timeout: 60000 });
    assert.equal(onDisk().dry_run, false);
    await page.waitForFunction(() => document.querySelector('#ov-mode').textContent === 'LIVE', null,
      { timeout: 20000 });
    assert.equal(await page.textContent('#btn-settings-save'), 'Save settings');
  });

  it('fits a phone screen', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'control-06-phone.png', {});
    await page.setViewportSize({ width: 1300, height: 900 });
  });

  it('signs out, after which the routes refuse the browser', async () => {
    await page.click('#btn-logout');
    await page.waitForSelector('#login-card:not(.hidden)');
    const status = await page.evaluate(async () => (await fetch('/api/control/overview')).status);
    assert.equal(status, 401);
    await shot(page, 'control-07-signed-out.png');
  });

  it('logs out everywhere: a session held elsewhere ends with the one in the browser', async () => {
    await page.fill('#login-user', OWNER);
    await page.fill('#login-pass', PASSWORD);
    await page.click('#btn-login');
    await page.waitForSelector('#panel:not(.hidden)');
    // Another device's session, signed in over plain HTTP.
    const res = await fetch(baseUrl + '/api/control/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: OWNER, password: PASSWORD }),
    });
    assert.equal(res.status, 200);
    const elsewhere = res.headers.get('set-cookie').split(';')[0];
    const overview = async () => (await fetch(baseUrl + '/api/control/overview', { headers: { Cookie: elsewhere } })).status;
    assert.equal(await overview(), 200);

    await page.click('#btn-logout-all');
    await page.waitForSelector('#login-card:not(.hidden)');
    assert.equal(await overview(), 401);
    const status = await page.evaluate(async () => (await fetch('/api/control/overview')).status);
    assert.equal(status, 401);
  });

  it('met no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
