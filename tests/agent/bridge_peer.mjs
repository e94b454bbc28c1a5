// A bridge server written with the npm `ws` package, for testing the agent against a
// WebSocket implementation that is not ours. It listens on 127.0.0.1 (TLS when given a
// certificate), checks the agent's auth like the bot does, and is steered line by line:
//   stdin  (JSON lines): {"send": <message>}  {"drop": true}  {"close": 1001}  {"quit": true}
//   stdout (JSON lines): {"event":"listening","port":N}  {"event":"connection"}
//                        {"event":"message","data":<parsed>}  {"event":"ping","data":"..."}
//                        {"event":"closed"}
// Arguments: --token T  [--cert F --key F]  [--reject TEXT]  [--silent-auth]
import { WebSocketServer } from 'ws';
import fs from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const flag = (name) => args.includes(name);
const token = opt('--token') ?? '';
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

let server = null;
if (opt('--cert')) {
  server = https.createServer({ cert: fs.readFileSync(opt('--cert')), key: fs.readFileSync(opt('--key')) });
}
const wss = server ? new WebSocketServer({ server, path: '/bridge/ws' })
                   : new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/bridge/ws' });
let current = null;

wss.on('connection', (ws) => {
  emit({ event: 'connection' });
  let authed = false;
  ws.on('ping', (data) => emit({ event: 'ping', data: data.toString() }));
  ws.on('close', () => {
    if (current === ws) current = null;
    emit({ event: 'closed' });
  });
  ws.on('message', (raw, isBinary) => {
    let data;
    try {
      data = JSON.parse(raw.toString());
    } catch {
      data = { unparsed: raw.toString(), binary: isBinary };
    }
    emit({ event: 'message', data });
    if (authed) return;
    if (flag('--silent-auth')) return;
    if (opt('--reject')) {
      ws.send(JSON.stringify({ type: 'error', error: opt('--reject') }));
      ws.terminate();
      return;
    }
    if (!data || data.type !== 'auth' || data.token !== token) {
      ws.send(JSON.stringify({ type: 'error', error: 'auth failed' }));
      ws.terminate();
      return;
    }
    authed = true;
    current = ws;
    ws.send(JSON.stringify({ type: 'auth_ok' }));
  });
});

const listening = () => {
  const addr = (server ?? wss).address();
  emit({ event: 'listening', port: addr.port });
};
if (server) server.listen(0, '127.0.0.1', listening);
else wss.on('listening', listening);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.quit) process.exit(0);
  if (!current) return;
  if (cmd.send !== undefined) current.send(typeof cmd.send === 'string' ? cmd.send : JSON.stringify(cmd.send));
  if (cmd.drop) current.terminate();
  if (cmd.close) current.close(cmd.close);
});
process.stdin.on('end', () => process.exit(0));
