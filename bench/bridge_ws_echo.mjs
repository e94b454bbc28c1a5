// The reference for the bridge round trip: the npm `ws` client against a `ws` echo
// server on 127.0.0.1, one text message of SIZE bytes there and back, COUNT times after a
// warm-up. Prints {"p50_us":…, "p99_us":…, "count":…} on standard output.
//
//   node bridge_ws_echo.mjs SIZE COUNT
import { WebSocket, WebSocketServer } from 'ws';

const size = Number(process.argv[2] || 100);
const count = Number(process.argv[3] || 2000);
const warmup = Math.min(500, count);
const payload = 'x'.repeat(size);

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('connection', (ws) => ws.on('message', (data) => ws.send(data.toString('utf8'))));
server.on('listening', () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.address().port}/`, { perMessageDeflate: false });
  const samples = [];
  let n = 0;
  let t0 = 0n;
  const next = () => { t0 = process.hrtime.bigint(); ws.send(payload); };
  ws.on('open', next);
  ws.on('message', () => {
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (n >= warmup) samples.push(us);
    n += 1;
    if (n < warmup + count) return next();
    samples.sort((a, b) => a - b);
    const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
    process.stdout.write(JSON.stringify({ p50_us: at(0.5), p99_us: at(0.99), count: samples.length }) + '\n');
    ws.terminate();
    server.close();
    process.exit(0);
  });
});
