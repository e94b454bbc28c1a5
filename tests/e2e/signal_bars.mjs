import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Candles that carry a BUY signal by the bot's own indicators, for end-to-end runs that
// need the bot to trade at once; written as "open,high,low,close" rows for the stand-in
// MetaTrader5 module (ORVIK_STANDIN_BARS).
// 300 M1 bars, oldest first, the last one forming: a long slide whose bounces thin out
// (so the RSI's fast EMA sinks under its slow EMA), then one strong bar up as the newest
// closed bar, which turns the fast EMA above the slow one with the RSI far above 50.
export function signalBars() {
  const rows = [];
  let price = 2900;
  for (let i = 0; i < 300; i++) {
    const open = price;
    let close;
    if (i === 298) close = open + 25;
    else if (i === 299) close = open;
    else if (i < 200) close = open + (i % 3 === 2 ? 0.6 : -0.5);
    else close = open + (i % 4 === 3 ? 0.6 : -0.5);
    close = Math.round(close * 100) / 100;
    rows.push([open, Math.max(open, close) + 0.1, Math.min(open, close) - 0.1, close].map((x) => x.toFixed(2)));
    price = close;
  }
  return rows;
}

// The settings the candles are made for: their symbol and timeframe, as many candles as
// they are, and stops, take profit and a spread limit the stand-in module's prices pass.
export const SIGNAL_SETTINGS = {
  symbol: 'Crash 500 Index', timeframe: 'M1', candle_count: 300,
  stop_loss_points: 200, take_profit_points: 300, spread_limit: 150,
};

// Asserts by the installed orvik-backtest's indicators that rows carry a BUY crossover on
// the newest closed bar, or a test trading on them proves nothing. Works in dir.
export function assertBuySignal(rows, prefix, dir) {
  const t0 = 1714564800;
  const candles = path.join(dir, 'candles.csv');
  fs.writeFileSync(candles, 'time,open,high,low,close,tick_volume\n' + rows.map((r, i) =>
    [new Date((t0 + i * 60) * 1000).toISOString().slice(0, 19), ...r, 10].join(',')).join('\n') + '\n');
  const indicators = path.join(dir, 'indicators.csv');
  execFileSync(path.join(prefix, 'bin', 'orvik-backtest'), [candles, '--indicators', indicators], { stdio: 'ignore' });
  const ind = fs.readFileSync(indicators, 'utf8').trim().split('\n').slice(1).map((l) => l.split(',').map(Number));
  const [, , prevFast, prevSlow] = ind[297];
  const [, rsi, fast, slow] = ind[298];
  assert.ok(prevFast <= prevSlow && fast > slow && rsi > 50, `no BUY crossover on the newest closed bar: ${ind[297]} / ${ind[298]}`);
}

// The candles checked by assertBuySignal (which works in dir) and written to file, as the
// stand-in module reads them; returns the rows.
export function writeSignalBars(file, prefix, dir) {
  const rows = signalBars();
  assertBuySignal(rows, prefix, dir);
  fs.writeFileSync(file, rows.map((r) => r.join(',')).join('\n') + '\n');
  return rows;
}
