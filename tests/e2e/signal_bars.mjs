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
