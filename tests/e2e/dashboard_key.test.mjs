// The dashboard opened from a phone on the LAN, against an installed bot. Chromium's
// --host-resolver-rules sends a LAN address to 127.0.0.1, so the phone's requests reach
// the bot over loopback while carrying the Host a phone would send; no packet leaves
// this machine. The phone is refused until it opens the key address that
// `orvik-owner dashboard-key` prints, a rotated key shuts it out again, and a browser on
// the bot's own machine needs no key at all.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { cleanEnv, installBot, launchChromium, shot, startBot, stopBot } from './support.mjs';

const LAN_IP = '192.168.77.7';  // never contacted: the resolver rule maps it to 127.0.0.1

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-key-'));
const prefix = path.join(tmp, 'prefix');
const env = cleanEnv(tmp);
let bot = null;
let port = 0;
let phone = null;
let desk = null;

// The key address as the setup tool prints it, put after the phone's view of the bot.
function keyAddress(...args) {
  const out = execFileSync(path.join(prefix, 'bin', 'orvik-owner'), ['dashboard-key', ...args], { env, encoding: 'utf8' });
  const m = out.match(/followed by {2}(\/\?key=[A-Za-z0-9_-]{43})\n/);
  assert.ok(m, out);
  return `http://${LAN_IP}:${port}${m[1]}`;
}

before(async () => {
  bot = await startBot(installBot(prefix), env);
  port = bot.port;
  phone = await launchChromium(tmp, { viewport: { width: 390, height: 844 },
    args: [`--host-resolver-rules=MAP ${LAN_IP} 127.0.0.1`] });
  desk = await launchChromium(tmp, { viewport: { width: 1300, height: 850 } });
});

after(async () => {
  for (const c of [phone, desk]) if (c) await c.close().catch(() => {});
  await stopBot(bot);
  fs.rmSync(tmp, { recursive: true, force: true });
});

describe('dashboard key from a phone on the LAN', () => {
  it('refuses the phone without the key and says how to get in', async () => {
    const page = phone.pages()[0] || await phone.newPage();
    const res = await page.goto(`http://${LAN_IP}:${port}/app`);
    assert.equal(res.status(), 401);
    assert.match(await page.textContent('body'), /dashboard-key/);
    const api = await page.evaluate(async () => {
      const r = await fetch('/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"start"}' });
      return r.status;
    });
    assert.equal(api, 401);
    // The home page stays open, and says it cannot read the state.
    await page.goto(`http://${LAN_IP}:${port}/`);
    await page.waitForSelector('#home-error:not(.hidden)');
    await shot(page, 'key-01-phone-refused.png', {});
  });

  it('lets the phone in with the printed address, which leaves the address bar at once', async () => {
    const page = phone.pages()[0];
    const address = keyAddress();
    await page.goto(address);
    assert.equal(page.url(), `http://${LAN_IP}:${port}/`);
    const cookie = (await phone.cookies(`http://${LAN_IP}:${port}`)).find((c) => c.name === 'orvik_key');
    assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Strict' && !cookie.secure, JSON.stringify(cookie));
    await page.goto(`http://${LAN_IP}:${port}/app`);
    await page.waitForSelector('#status[data-status="IDLE"]');
    await page.waitForFunction(() => Number(document.querySelector('#chart').dataset.bars) > 0);
    await shot(page, 'key-02-phone-in.png', {});
  });

  it('shuts the phone out again when the key is rotated', async () => {
    const page = phone.pages()[0];
    const fresh = keyAddress('--rotate');
    const res = await page.goto(`http://${LAN_IP}:${port}/app`);
    assert.equal(res.status(), 401);
    // The stale cookie was dropped with the refusal.
    assert.equal((await phone.cookies(`http://${LAN_IP}:${port}`)).find((c) => c.name === 'orvik_key'), undefined);
    await page.goto(fresh);
    await page.goto(`http://${LAN_IP}:${port}/app`);
    await page.waitForSelector('#status[data-status]');
  });

  it('leaves the browser on the bot\'s own machine as it was', async () => {
    const page = desk.pages()[0] || await desk.newPage();
    const res = await page.goto(`http://127.0.0.1:${port}/app`);
    assert.equal(res.status(), 200);
    await page.waitForSelector('#status[data-status="IDLE"]');
    assert.deepEqual((await desk.cookies()).filter((c) => c.name === 'orvik_key'), []);
  });
});
