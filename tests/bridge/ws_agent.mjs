// A scripted bridge agent built on the npm `ws` client, so the bot's endpoint is driven
// by a WebSocket implementation that nobody here wrote.
//
//   node ws_agent.mjs URL
//
// Commands arrive on standard input, one JSON object per line; events leave on standard
// output, one JSON object per line. The test on the other end decides everything: what to
// send, when, and how to answer the bot's requests.
//
// Commands ({"op": ...}):
//   send      {text, mask?, binary?, fin?, delay_ms?}  one frame (mask false: unmasked;
//             fin false: a first fragment, so the next send is a continuation frame)
//   ping      {data}             a ping frame
//   close     {}                 a close frame (code 1000)
//   terminate {}                 drops the socket without a close frame
//   auto      {answers}          answers every request by itself from now on: `answers`
//             maps a method to its result (a method not listed gets null), with
//             {delay_ms} holding each answer that long
// Events ({"ev": ...}):
//   open | message {text} | binary {size} | pong {data} | close {code} | error {message}
//   | http {status} (the server answered the upgrade with something other than 101)
import { WebSocket } from 'ws';
import readline from 'node:readline';

const url = process.argv[2];
const out = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const ws = new WebSocket(url, { maxPayload: 4194304 + 16, perMessageDeflate: false });
let auto = null;

ws.on('open', () => out({ ev: 'open' }));
ws.on('unexpected-response', (_req, res) => {
  out({ ev: 'http', status: res.statusCode });
  res.resume();
});
ws.on('message', (data, isBinary) => {
  if (isBinary) return out({ ev: 'binary', size: data.length });
  const text = data.toString('utf8');
  if (auto) {
    let msg = null;
    try { msg = JSON.parse(text); } catch { /* not ours to answer */ }
    if (msg && msg.id !== undefined && typeof msg.method === 'string') {
      const name = msg.method.slice(msg.method.indexOf('.') + 1);
      const result = Object.prototype.hasOwnProperty.call(auto.answers, name) ? auto.answers[name] : null;
      const reply = JSON.stringify({ id: msg.id, result });
      if (auto.delay_ms > 0) setTimeout(() => ws.send(reply), auto.delay_ms);
      else ws.send(reply);
      return;
    }
  }
  out({ ev: 'message', text });
});
ws.on('pong', (data) => out({ ev: 'pong', data: data.toString('utf8') }));
ws.on('close', (code) => {
  out({ ev: 'close', code });
  process.exit(0);
});
ws.on('error', (err) => out({ ev: 'error', message: String(err && err.message) }));

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  const act = () => {
    switch (cmd.op) {
      case 'send': {
        const data = cmd.binary ? Buffer.from(cmd.text, 'utf8') : cmd.text;
        const opts = { binary: !!cmd.binary, fin: cmd.fin !== false };
        if (cmd.mask === false) opts.mask = false;
        ws.send(data, opts);
        break;
      }
      case 'ping': ws.ping(cmd.data); break;
      case 'close': ws.close(1000); break;
      case 'terminate': ws.terminate(); break;
      case 'auto': auto = { answers: cmd.answers || {}, delay_ms: cmd.delay_ms || 0 }; break;
      default: out({ ev: 'error', message: 'unknown command ' + cmd.op });
    }
  };
  if (cmd.delay_ms && cmd.op === 'send') setTimeout(act, cmd.delay_ms);
  else act();
});
// The test closing our input ends the agent.
lines.on('close', () => process.exit(0));
