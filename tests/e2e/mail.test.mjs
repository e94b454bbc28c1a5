// The owner's mail round trip against an installed copy of the bot: a request dropped
// into the watched Maildir is answered with the control-panel link, the link opens the
// panel in Chromium (and after a rotation the previous one no longer does), and the HTML reply is
// rendered and kept as screenshots in <build>/e2e-screens/. A second part runs a real
// mail transfer agent (Debian's exim, configured here for loopback SMTP and local
// Maildir delivery): the request arrives through it, the bot's reply goes out through
// it, comes back into the same Maildir and is filed without an answer.
//
// Run through CTest (label e2e), which passes the build folder in ORVIK_BUILD_DIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { cleanEnv, installBot, launchChromium, shot, startBot, stopBot, waitFor } from './support.mjs';

const EXIM = '/usr/sbin/exim4';
const OWNER = 'owner@example.test';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-e2e-mail-'));
const prefix = path.join(tmp, 'prefix');
const bots = [];
let context = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

function makeMaildir(root) {
  for (const d of ['new', 'cur', 'tmp']) fs.mkdirSync(path.join(root, d), { recursive: true });
  return root;
}

// Delivers as a Maildir writer does: written in tmp/, then renamed into new/.
function deliver(maildir, name, text) {
  fs.writeFileSync(path.join(maildir, 'tmp', name), text);
  fs.renameSync(path.join(maildir, 'tmp', name), path.join(maildir, 'new', name));
}

function listDir(dir) {
  try { return fs.readdirSync(dir).sort(); } catch { return []; }
}

// A copy of the bot with its own data folder, serving on a known loopback port so the
// public base in its replies is the address it really serves.
async function startMailBot(name, mailEnv) {
  const port = await freePort();
  const bot = await startBot(path.join(prefix, 'bin', 'OrvikBotTrader'), cleanEnv(path.join(tmp, name), {
    ORVIKBOT_OWNER_MAIL: OWNER,
    ORVIKBOT_PUBLIC_BASE: `http://127.0.0.1:${port}/`,
    ORVIKBOT_MAIL_POLL_SECONDS: '0.2',
    // Three requests in a few seconds: answers may follow each other closer than a minute.
    ORVIKBOT_MAIL_REPLY_SECONDS: '0.1',
    ...mailEnv,
  }), ['--browser', '--host', '127.0.0.1', '--port', String(port)]);
  bots.push(bot);
  return bot;
}

// The decoded text/plain and text/html parts of a reply (quoted-printable or base64).
function mailParts(raw) {
  const text = raw.replace(/\r\n/g, '\n');
  const head = text.slice(0, text.indexOf('\n\n'));
  const boundary = /boundary="?([^";\n]+)"?/i.exec(head)[1];
  const parts = {};
  for (const chunk of text.split('--' + boundary).slice(1, -1)) {
    const split = chunk.indexOf('\n\n');
    const h = chunk.slice(0, split);
    let body = chunk.slice(split + 2).replace(/\n$/, '');
    const type = /content-type:\s*([^;\s]+)/i.exec(h)[1].toLowerCase();
    const cte = (/content-transfer-encoding:\s*(\S+)/i.exec(h) || [, '7bit'])[1].toLowerCase();
    let bytes;
    if (cte === 'quoted-printable') {
      body = body.replace(/=\n/g, '');
      bytes = Buffer.from(body.replace(/=([0-9A-F]{2})/gi, (_, x) => String.fromCharCode(parseInt(x, 16))), 'latin1');
    } else if (cte === 'base64') {
      bytes = Buffer.from(body, 'base64');
    } else {
      bytes = Buffer.from(body, 'latin1');
    }
    parts[type] = bytes.toString('utf8');
  }
  return { head, parts };
}

function header(head, name) {
  const m = new RegExp(`^${name}:[ \\t]*(.*)$`, 'im').exec(head);
  return m ? m[1].trim() : null;
}

function linkFrom(plain) {
  return /^(http:\/\/127\.0\.0\.1:\d+\/\S+)$/m.exec(plain)[1];
}

function wordFrom(plain) {
  return /^Next access word: (\S+)$/m.exec(plain)[1];
}

const PANEL_TITLE = 'Orvik Bot Trader — Owner';

async function opensPanel(link) {
  const res = await fetch(link);
  return res.status === 200 && (await res.text()).includes(`<title>${PANEL_TITLE}</title>`);
}

function request(subject, body = 'hello\n') {
  return `From: The Owner <${OWNER}>\nTo: ${OWNER}\nSubject: ${subject}\nMessage-ID: <${Date.now()}.${Math.random()}@example.test>\n\n${body}`;
}

async function newPage(viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.setDefaultTimeout(20000);
  return page;
}

before(async () => {
  installBot(prefix);
  assert.ok(fs.existsSync(path.join(prefix, 'share', 'OrvikBotTrader', 'mailadmin', 'access_words.txt')),
    'the access-word list was not installed');
  context = await launchChromium(tmp, { viewport: { width: 900, height: 900 } });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  for (const bot of bots) await stopBot(bot);
  if (!process.env.ORVIK_KEEP_TMP) fs.rmSync(tmp, { recursive: true, force: true });
});

describe('owner mail through a stand-in mail program', () => {
  const maildir = makeMaildir(path.join(tmp, 'standin-maildir'));
  const outbox = path.join(tmp, 'outbox');
  const sendmail = path.join(tmp, 'sendmail');
  let bot = null;
  const sent = () => listDir(outbox).filter((f) => f.endsWith('.eml'));
  const reply = (i) => mailParts(fs.readFileSync(path.join(outbox, sent()[i]), 'latin1'));

  before(async () => {
    fs.mkdirSync(outbox, { recursive: true });
    fs.writeFileSync(sendmail, `#!/bin/sh
n=$(ls "${outbox}" | grep -c '\\.eml$')
printf '%s\\n' "$@" > "${outbox}/$n.args"
cat > "${outbox}/$n.tmp" && mv "${outbox}/$n.tmp" "${outbox}/$n.eml"
`, { mode: 0o755 });
    bot = await startMailBot('standin', { ORVIKBOT_MAIL_DIR: maildir, ORVIKBOT_SENDMAIL: sendmail });
  });

  it('answers a first request with the current link and a first access word', async () => {
    deliver(maildir, '1700000000.M1.first', request('hello'));
    await waitFor('the first reply', () => sent().length === 1);
    assert.deepEqual(fs.readFileSync(path.join(outbox, '0.args'), 'utf8').trim().split('\n'), ['-t', '-f', OWNER]);
    const { head, parts } = reply(0);
    // Before any word exists a request proves nothing: the link is not rotated.
    assert.equal(header(head, 'Subject'), 'ORVIK BOT // access link (no rotation)');
    assert.equal(header(head, 'X-Orvik-Bot-Auto'), '1');
    assert.equal(header(head, 'To'), OWNER);
    const link = linkFrom(parts['text/plain']);
    assert.ok(link.startsWith(bot.url + '/'), link);
    assert.match(wordFrom(parts['text/plain']), /^[a-z]{5,12}$/);
    await waitFor('the request filed', () => listDir(path.join(maildir, 'cur')).includes('1700000000.M1.first:2,S'));
    assert.ok(await opensPanel(link), 'the mailed link does not open the panel');
    assert.match(bot.log(), /mailadmin \| a first access word issued; the link is unchanged/);
  });

  it('keeps the link without the word and rotates it with the word, drawn as designed', async () => {
    const first = reply(0).parts['text/plain'];
    const oldLink = linkFrom(first);
    deliver(maildir, '1700000001.M2.plain', request('my link please'));
    await waitFor('the status reply', () => sent().length === 2);
    const status = reply(1);
    assert.equal(header(status.head, 'Subject'), 'ORVIK BOT // access link (no rotation)');
    assert.equal(linkFrom(status.parts['text/plain']), oldLink);
    assert.equal(wordFrom(status.parts['text/plain']), wordFrom(first));
    const statusPage = await newPage({ width: 760, height: 900 });
    await statusPage.setContent(status.parts['text/html'], { waitUntil: 'load' });
    await shot(statusPage, 'mail-reply-status.png');
    assert.ok((await statusPage.evaluate(() => document.body.innerText)).includes('Your link (unchanged)'));
    await statusPage.close();

    deliver(maildir, '1700000002.M3.word', request(`${wordFrom(first).toUpperCase()}!`));
    await waitFor('the rotation reply', () => sent().length === 3);
    const rotated = reply(2);
    assert.equal(header(rotated.head, 'Subject'), 'ORVIK BOT // access handshake accepted');
    const newLink = linkFrom(rotated.parts['text/plain']);
    assert.notEqual(newLink, oldLink);
    assert.ok(await opensPanel(newLink), 'the new link does not open the panel');
    assert.ok(!(await opensPanel(oldLink)), 'the old link still opens the panel');

    const page = await newPage({ width: 760, height: 900 });
    await page.setContent(rotated.parts['text/html'], { waitUntil: 'load' });
    const view = await page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      text: document.body.innerText,
      href: document.querySelector('a').getAttribute('href'),
      target: document.querySelector('a').getAttribute('target'),
      button: getComputedStyle(document.querySelector('a')).backgroundColor,
      width: document.querySelectorAll('table')[1].getBoundingClientRect().width,
    }));
    await shot(page, 'mail-reply-rotate.png');
    assert.equal(view.background, 'rgb(14, 15, 19)');
    assert.equal(view.button, 'rgb(91, 102, 255)');
    assert.equal(view.href, newLink);
    assert.equal(view.target, '_blank');
    assert.equal(view.width, 560);
    for (const t of ['NEW OWNER LINK IS READY'.toLowerCase(), newLink.toLowerCase(),
      wordFrom(rotated.parts['text/plain']), 'next access word', 'open admin panel']) {
      assert.ok(view.text.toLowerCase().includes(t), `${t} not shown:\n${view.text}`);
    }
    // A narrow window keeps everything inside it.
    await page.setViewportSize({ width: 360, height: 900 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    await shot(page, 'mail-reply-rotate-narrow.png');
    assert.ok(overflow <= 0, `the reply is ${overflow}px wider than a phone screen`);
    const panel = await page.goto(newLink);
    assert.equal(panel.status(), 200);
    assert.equal(await page.title(), PANEL_TITLE);
    await page.close();

    // Nothing secret in the log.
    const log = bot.log();
    for (const secret of [oldLink, newLink, wordFrom(first), wordFrom(rotated.parts['text/plain'])]) {
      assert.ok(!log.includes(secret.split('/').pop()), `${secret} in the log`);
    }
    assert.match(log, /mailadmin \| replied rotate to owner@example\.test/);
  });
});

describe('owner mail through a real mail transfer agent', () => {
  const root = path.join(tmp, 'mta');
  const maildir = path.join(root, 'Maildir');
  const conf = path.join(root, 'exim.conf');
  const pidFile = path.join(root, 'exim.pid');
  let skipWhy = null;
  let smtpPort = 0;
  let bot = null;

  function eximUser() {
    try { return execFileSync('id', ['-u', 'Debian-exim'], { encoding: 'utf8' }).trim(); } catch { return null; }
  }

  before(async () => {
    if (!fs.existsSync(EXIM)) { skipWhy = `${EXIM} not installed (scripts/setup.sh installs exim4-daemon-light)`; return; }
    if (process.getuid() !== 0) { skipWhy = 'needs root to run its own exim instance'; return; }
    if (!eximUser()) { skipWhy = 'no Debian-exim user'; return; }
    smtpPort = await freePort();
    fs.chmodSync(tmp, 0o755);  // exim's own user must reach its folders inside
    for (const d of ['spool', 'log']) fs.mkdirSync(path.join(root, d), { recursive: true });
    makeMaildir(maildir);
    // Exim gives up root for a configuration of its own (-C) and runs as its own user,
    // which therefore owns the spool, the log and the mailbox.
    fs.writeFileSync(conf, `keep_environment =
primary_hostname = orvik-test.localhost
qualify_domain = example.test
domainlist local_domains = example.test
spool_directory = ${root}/spool
log_file_path = ${root}/log/%slog
pid_file_path = ${pidFile}
local_interfaces = 127.0.0.1
daemon_smtp_ports = ${smtpPort}
tls_advertise_hosts =
host_lookup =
acl_smtp_rcpt = acl_check_rcpt
trusted_users = root

begin acl
acl_check_rcpt:
  accept hosts = 127.0.0.1
  deny message = loopback only

begin routers
owner_maildir:
  driver = accept
  domains = +local_domains
  local_parts = owner
  transport = maildir_delivery

begin transports
maildir_delivery:
  driver = appendfile
  directory = ${maildir}
  maildir_format
  user = Debian-exim
  group = Debian-exim

begin retry
* * F,1m,10s
`);
    execFileSync('chown', ['-R', 'Debian-exim:Debian-exim', path.join(root, 'spool'), path.join(root, 'log'), maildir]);
    execFileSync(EXIM, ['-C', conf, '-bd', '-oX', `127.0.0.1:${smtpPort}`, '-oP', pidFile]);
    await waitFor('exim listening', () => new Promise((r) => {
      const s = net.connect(smtpPort, '127.0.0.1', () => { s.end(); r(true); });
      s.on('error', () => r(false));
    }), 30000, 100);
    // The bot submits through exim's sendmail interface with this configuration,
    // delivering at once.
    const sendmail = path.join(root, 'sendmail');
    fs.writeFileSync(sendmail, `#!/bin/sh\nexec ${EXIM} -C ${conf} -odi "$@"\n`, { mode: 0o755 });
    bot = await startMailBot('mta', { ORVIKBOT_MAIL_DIR: maildir, ORVIKBOT_SENDMAIL: sendmail });
  });

  after(() => {
    try { process.kill(Number(fs.readFileSync(pidFile, 'utf8').trim()), 'SIGTERM'); } catch {}
  });

  // One SMTP conversation, waiting for each answer as a client must.
  function smtpSend(from, to, data) {
    return new Promise((resolve, reject) => {
      const steps = [`EHLO client.example.test`, `MAIL FROM:<${from}>`, `RCPT TO:<${to}>`, 'DATA',
        data.replace(/\r?\n/g, '\r\n').replace(/^\./gm, '..') + '\r\n.', 'QUIT'];
      const codes = [250, 250, 250, 354, 250, 221];
      const sock = net.connect(smtpPort, '127.0.0.1');
      let buf = '';
      let step = -1;  // the greeting first
      sock.setEncoding('latin1');
      sock.on('data', (d) => {
        buf += d;
        for (;;) {
          const m = /^(\d{3}) .*\r\n/m.exec(buf);
          if (!m) return;
          const code = Number(m[1]);
          buf = buf.slice(m.index + m[0].length);
          const want = step < 0 ? 220 : codes[step];
          if (code !== want) { sock.destroy(); reject(new Error(`SMTP step ${step}: ${code}, wanted ${want}`)); return; }
          step += 1;
          if (step >= steps.length) { sock.end(); resolve(); return; }
          sock.write(steps[step] + '\r\n');
        }
      });
      sock.on('error', reject);
    });
  }

  it('delivers the request, sends the marked reply back through the MTA and files it unanswered', async (t) => {
    if (skipWhy) { console.log(`SKIP: ${skipWhy}`); t.skip(skipWhy); return; }
    await smtpSend(OWNER, OWNER, request('first contact'));
    // The request and then our reply land in new/ and both end in cur/.
    await waitFor('request and reply filed', () => {
      const cur = listDir(path.join(maildir, 'cur'));
      return cur.length === 2 && listDir(path.join(maildir, 'new')).length === 0;
    }, 30000, 100);
    const cur = listDir(path.join(maildir, 'cur'));
    assert.ok(cur.every((n) => n.endsWith(':2,S')), cur.join(' '));
    const texts = cur.map((n) => fs.readFileSync(path.join(maildir, 'cur', n), 'latin1'));
    const replies = texts.filter((x) => /^X-Orvik-Bot-Auto: 1$/m.test(x));
    assert.equal(replies.length, 1);
    const { head, parts } = mailParts(replies[0]);
    assert.equal(header(head, 'Subject'), 'ORVIK BOT // access link (no rotation)');
    assert.equal(header(head, 'Auto-Submitted'), 'auto-generated');
    const link = linkFrom(parts['text/plain']);
    assert.ok(await opensPanel(link), 'the mailed link does not open the panel');

    // Some passes later there is still exactly one reply: ours was not answered.
    await new Promise((r) => setTimeout(r, 1000));
    const log = bot.log();
    assert.match(log, /mailadmin \| skipping own auto-reply /);
    assert.equal((log.match(/mailadmin \| replied /g) || []).length, 1);
    const mainlog = fs.readFileSync(path.join(root, 'log', 'mainlog'), 'utf8');
    assert.equal((mainlog.match(/ <= /g) || []).length, 2, mainlog);
    // The reply was submitted locally with the owner as envelope sender (-f).
    assert.match(mainlog, / <= owner@example\.test U=root P=local /);
    assert.ok(!log.includes(link.split('/').pop()), 'the token in the log');
  });
});
