// The trade history card: the journal's rows, their figures and equity curve, and the
// CSV export.
import { api, ApiError } from './api.js';
import { charts } from './charts.js';
import { loadAccountEquity } from './account_equity.js';
import { $, el, setText, setResult } from './dom.js';
import { showError, clearError } from './errors.js';
import { isNum, fmtNum, fmtPrice, fmtSigned, fmtTime, fmtDuration, signClass, toUnix, clock } from './format.js';

let historyBusy = false;
let historyAgain = false;

export async function loadHistory() {
  if (historyBusy) { historyAgain = true; return; }
  historyBusy = true;
  try {
    const rows = await api('/api/history');
    if (!Array.isArray(rows)) throw new ApiError('the history is not a list');
    renderHistory(rows);
    loadAccountEquity();
    setResult('#history-result', '', null);
    clearError('history');
  } catch (e) {
    setResult('#history-result', `Could not load the trade history: ${e.message}`, 'error');
    showError('history', `Trade history: ${e.message}`);
  } finally {
    historyBusy = false;
    if (historyAgain) { historyAgain = false; loadHistory(); }
  }
}

// Figures of the journal's closed trades, in the order they closed: profit factor is
// gross profit over gross loss, maximum drawdown the deepest fall of the running total
// from its highest point so far (the start counts as 0).
function historyStats(rows) {
  const closed = rows.filter((r) => r.time_close && isNum(r.profit))
    .sort((a, b) => String(a.time_close).localeCompare(String(b.time_close)));
  let gain = 0, loss = 0, wins = 0, total = 0, peak = 0, drawdown = 0;
  const days = new Map();
  for (const r of closed) {
    if (r.profit > 0) { gain += r.profit; wins++; } else loss -= r.profit;
    total += r.profit;
    peak = Math.max(peak, total);
    drawdown = Math.max(drawdown, peak - total);
    const day = String(r.time_close).slice(0, 10);
    days.set(day, (days.get(day) || 0) + r.profit);
  }
  return {
    trades: closed.length,
    winRate: closed.length ? (wins * 100) / closed.length : null,
    profitFactor: loss > 0 ? gain / loss : null,
    net: Math.round(total * 100) / 100,
    maxDrawdown: Math.round(drawdown * 100) / 100,
    days: [...days].map(([day, p]) => [day, Math.round(p * 100) / 100]),
    curve: closed.map((r) => ({ t: toUnix(r.time_close), profit: r.profit })),
  };
}

function renderHistoryStats(rows) {
  const st = historyStats(rows);
  setText('#hist-trades', String(st.trades));
  setText('#hist-win-rate', st.winRate === null ? '—' : fmtNum(st.winRate, 1) + '%');
  setText('#hist-profit-factor', st.profitFactor !== null ? fmtNum(st.profitFactor, 2) : (st.trades && st.net > 0 ? 'no losses' : '—'));
  setText('#hist-drawdown', st.trades ? fmtNum(st.maxDrawdown > 0 ? -st.maxDrawdown : 0, 2) : '—');
  setText('#hist-net', fmtSigned(st.net));
  $('#hist-net').className = 'tile-value mono ' + signClass(st.net);
  charts.showJournalEquity(st.curve);
  $('#history-days').replaceChildren(...st.days.slice(-14).reverse().map(([day, p]) =>
    el('li', null, el('span', { class: 'mono', text: day }), ' ', el('span', { class: 'mono ' + signClass(p), text: fmtSigned(p) }))));
}

function renderHistory(rows) {
  renderHistoryStats(rows);
  const table = $('#history-table');
  table.dataset.rows = String(rows.length);
  setText('#history-count', rows.length ? `(${rows.length})` : '');
  const tbody = table.querySelector('tbody');
  if (!rows.length) {
    tbody.replaceChildren(el('tr', { class: 'empty-row' }, el('td', { colspan: 17, text: 'No trades yet' })));
    return;
  }
  tbody.replaceChildren(...rows.map((r) => {
    const open = r.time_close === null || r.time_close === undefined || r.time_close === '';
    return el('tr', { dataset: { id: r.id, ticket: r.ticket } },
      el('td', { class: 'left mono', text: r.ticket !== null && r.ticket !== undefined ? '#' + r.ticket : '—' }),
      el('td', { class: 'left mono', text: fmtTime(r.time_open) }),
      el('td', { class: 'left mono', text: open ? 'open' : fmtTime(r.time_close) }),
      el('td', { class: 'left ' + (r.type === 'BUY' ? 'up' : r.type === 'SELL' ? 'down' : ''), text: r.type || '—' }),
      el('td', { class: 'mono', text: fmtNum(r.lot, 2) }),
      el('td', { class: 'mono', text: fmtPrice(r.entry) }),
      el('td', { class: 'mono', text: isNum(r.exit) ? fmtPrice(r.exit) : '—' }),
      el('td', { class: 'mono ' + signClass(r.profit), text: isNum(r.profit) ? fmtSigned(r.profit) : '—' }),
      el('td', { class: 'mono', text: fmtDuration(r.duration) }),
      el('td', { class: 'mono', text: isNum(r.confidence) ? fmtNum(r.confidence, 0) + '%' : '—' }),
      el('td', { class: 'wrap', text: r.signal ? String(r.signal) : '—' }),
      el('td', { class: 'wrap', text: r.reason ? String(r.reason) : (open ? '' : '—') }),
      el('td', { class: 'left', text: r.dry_run ? 'Paper' : 'Live' }),
      el('td', { class: 'mono cost-col', text: isNum(r.sl) ? fmtPrice(r.sl) : '—' }),
      el('td', { class: 'mono cost-col', text: isNum(r.tp) ? fmtPrice(r.tp) : '—' }),
      el('td', { class: 'mono cost-col ' + signClass(r.commission), text: isNum(r.commission) ? fmtSigned(r.commission) : '—' }),
      el('td', { class: 'mono cost-col ' + signClass(r.swap), text: isNum(r.swap) ? fmtSigned(r.swap) : '—' }));
  }));
}

// The costs and stops columns, shown on demand; the choice is kept for the next visit.
const COSTS_KEY = 'orvik.history.costs';

export function setupCostsToggle() {
  const box = $('#history-costs');
  let shown = false;
  try { shown = localStorage.getItem(COSTS_KEY) === '1'; } catch (_) { /* storage off: start hidden */ }
  box.checked = shown;
  $('#history-table').classList.toggle('show-costs', shown);
  box.addEventListener('change', () => {
    $('#history-table').classList.toggle('show-costs', box.checked);
    try { localStorage.setItem(COSTS_KEY, box.checked ? '1' : '0'); } catch (_) { /* not kept */ }
  });
}

// The export goes through fetch so that a failed export shows its reason instead of
// leaving the browser on a page of JSON.
export async function exportCsv(ev) {
  ev.preventDefault();
  const link = $('#export-link');
  setResult('#history-result', 'Preparing the CSV…', null);
  try {
    const ctrl = new AbortController();
    const timer = setTimeout(() => ctrl.abort(), 30000);
    let res;
    try {
      res = await fetch(link.getAttribute('href'), { cache: 'no-store', signal: ctrl.signal });
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok) {
      const text = await res.text();
      let msg = `HTTP ${res.status}`;
      try { const j = JSON.parse(text); if (j && j.error) msg = j.error; } catch (_) { /* keep the status */ }
      throw new Error(msg);
    }
    const blob = await res.blob();
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: 'orvik_trades.csv' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    setResult('#history-result', `${clock()}  CSV exported.`, 'ok');
    clearError('export');
  } catch (e) {
    const msg = e && e.name === 'AbortError' ? 'no answer within 30 s' : (e && e.message) || String(e);
    setResult('#history-result', `CSV export failed: ${msg}`, 'error');
    showError('export', `CSV export failed: ${msg}`);
  }
}
