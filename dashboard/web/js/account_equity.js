// The account's balance and equity over time, as the running bot recorded them once a
// minute: a time chart beside the trade-by-trade curve of the journal.
import { api, ApiError } from './api.js';
import { LWC, chartOptions } from './chart_setup.js';
import { $, cssVar, setText } from './dom.js';
import { isNum, toUnix } from './format.js';

const view = { chart: null, balance: null, equity: null, key: '' };
// A reading comes once a minute: asking more often only moves the same points again.
const EVERY_MS = 50000;
let busy = false;
let loadedAt = 0;

export async function loadAccountEquity(force = false) {
  if (busy || (!force && Date.now() - loadedAt < EVERY_MS)) return;
  busy = true;
  loadedAt = Date.now();
  try {
    const res = await api('/api/equity');
    if (!res || !Array.isArray(res.points)) throw new ApiError('the equity readings are not a list');
    showAccountEquity(res.points);
    setText('#account-equity-note', '');
  } catch (e) {
    setText('#account-equity-note', `Could not load the balance and equity: ${e.message}`);
  } finally {
    busy = false;
  }
}

// Readings of one second (none are expected) keep the last, as the chart needs rising times.
function series(points, key) {
  const out = [];
  for (const p of points) {
    const time = toUnix(p.t);
    if (time === null || !isNum(p[key])) continue;
    if (out.length && out[out.length - 1].time >= time) out[out.length - 1].value = p[key];
    else out.push({ time, value: p[key] });
  }
  return out;
}

export function showAccountEquity(points) {
  const wrap = $('#account-equity-wrap');
  const box = $('#account-equity');
  const balance = series(points, 'balance');
  const equity = series(points, 'equity');
  box.dataset.points = String(equity.length);
  wrap.classList.toggle('hidden', equity.length === 0);
  if (!LWC || !equity.length) return;
  // The page reloads the readings often; the chart is fed only when they changed.
  const last = points[points.length - 1];
  const key = `${points.length}|${points[0].t}|${last.t}|${last.balance}|${last.equity}`;
  if (key === view.key) return;
  view.key = key;
  if (!view.chart) {
    view.chart = LWC.createChart(box, chartOptions({ layout: { attributionLogo: false } }));
    view.balance = view.chart.addLineSeries({
      color: cssVar('--muted') || '#8c93a5', lineWidth: 1, lineStyle: 2, priceLineVisible: false, title: 'Balance',
    });
    view.equity = view.chart.addLineSeries({
      color: cssVar('--accent') || '#4fc3f7', lineWidth: 2, priceLineVisible: false, title: 'Equity',
    });
  }
  view.balance.setData(balance);
  view.equity.setData(equity);
  view.chart.timeScale().fitContent();
}
