// What every chart on the dashboard shares: the chart library (a classic script loaded
// before the modules), the look taken from the page's colours, and feeding a series.
import { cssVar } from './dom.js';

export const LWC = window.LightweightCharts;

export const COLORS = {
  rsi: '#b388ff',
  emaFast: '#ffb74d',
  emaSlow: '#4fc3f7',
};

export function chartOptions(extra) {
  const border = cssVar('--border') || '#2a2e3a';
  const base = {
    autoSize: true,
    // Some browsers report the locale "C", which the chart library refuses.
    localization: { locale: 'en-US' },
    layout: {
      background: { type: 'solid', color: cssVar('--panel') || '#161820' },
      textColor: cssVar('--muted') || '#8c93a5',
      fontSize: 11,
    },
    grid: {
      vertLines: { color: border + '66' },
      horzLines: { color: border + '66' },
    },
    rightPriceScale: { borderColor: border, minimumWidth: 76 },
    timeScale: { borderColor: border, timeVisible: true, secondsVisible: false },
    crosshair: { mode: 0 },
  };
  if (!extra) return base;
  for (const [k, v] of Object.entries(extra)) {
    base[k] = (v && typeof v === 'object' && !Array.isArray(v) && base[k]) ? Object.assign({}, base[k], v) : v;
  }
  return base;
}

function sameBar(a, b) {
  return a.time === b.time && a.open === b.open && a.high === b.high && a.low === b.low &&
    a.close === b.close && a.value === b.value;
}

function sameRun(prev, data, count) {
  for (let i = 0; i < count; i++) {
    if (!sameBar(prev[i], data[i])) return false;
  }
  return true;
}

// While only the forming bar moves, just that bar is redrawn; any other change (a new
// bar, or the simulated feed's whole new history on every tick) replaces the series,
// which keeps every pane holding exactly the bars of the state so they stay aligned.
export function feedSeries(series, data, memo) {
  const prev = memo.data;
  const n = data.length;
  if (prev && n && prev.length === n) {
    // The same bars, only the forming one moved.
    if (sameRun(prev, data, n - 1) && prev[n - 1].time === data[n - 1].time) {
      if (!sameBar(prev[n - 1], data[n - 1])) series.update(data[n - 1]);
      memo.data = data;
      return false;
    }
  }
  series.setData(data);
  memo.data = data;
  return true;
}
