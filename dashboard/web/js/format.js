// How numbers, prices, times and durations are written on the dashboard.

export const isNum = (x) => typeof x === 'number' && Number.isFinite(x);

export function fmtNum(x, digits) {
  if (!isNum(x)) return '—';
  return x.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}
export const fmtMoney = (x) => fmtNum(x, 2);
export const fmtSigned = (x) => (isNum(x) && x > 0 ? '+' : '') + fmtMoney(x);
// The digits prices are shown with, taken from the latest candles.
export let priceDigits = 5;
export function setPriceDigits(digits) {
  priceDigits = digits;
}
export const fmtPrice = (x) => fmtNum(x, priceDigits);

export function signClass(x) {
  if (!isNum(x) || x === 0) return '';
  return x > 0 ? 'up' : 'down';
}

export function decimalsOf(x) {
  const s = String(x);
  if (s.includes('e')) return 5;
  const dot = s.indexOf('.');
  return dot < 0 ? 0 : s.length - dot - 1;
}

// Times from the API are ISO 8601 without a zone (the terminal's server time, or UTC
// for the simulated feed) or with one; the chart shows them as they are, so a text
// without a zone is read as UTC.
export function toUnix(t) {
  if (typeof t !== 'string' || t === '') return null;
  const hasZone = /([zZ]|[+-]\d\d:?\d\d)$/.test(t);
  const ms = Date.parse(hasZone ? t : t + 'Z');
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

export const fmtTime = (t) => (typeof t === 'string' && t ? t.replace('T', ' ') : '—');

export function fmtDuration(sec) {
  if (!isNum(sec)) return '—';
  sec = Math.max(0, Math.round(sec));
  const h = Math.floor(sec / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
  if (h) return `${h}h ${String(m).padStart(2, '0')}m`;
  if (m) return `${m}m ${String(s).padStart(2, '0')}s`;
  return `${s}s`;
}

export const clock = () => new Date().toLocaleTimeString('en-GB', { hour12: false });
