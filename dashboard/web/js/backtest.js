// The backtest card: replays the last bars on the server and shows the trades and the
// equity curve.
import { api, ApiError, COMMAND_TIMEOUT_MS } from './api.js';
import { charts } from './charts.js';
import { $, el, setText, setResult } from './dom.js';
import { showError, clearError } from './errors.js';
import { isNum, fmtNum, fmtSigned, fmtTime, signClass, clock } from './format.js';

export async function runBacktest(ev) {
  ev.preventDefault();
  const input = $('#backtest-bars');
  const raw = input.value.trim();
  const bars = Number(raw);
  if (raw === '' || !Number.isInteger(bars) || bars < 100 || bars > 5000) {
    hideBacktest();
    setResult('#backtest-result', 'Bars must be a whole number from 100 to 5000.', 'error');
    return;
  }
  const btn = $('#btn-backtest');
  btn.disabled = true;
  setResult('#backtest-result', `Replaying ${bars} bars…`, null);
  try {
    const res = await api(`/api/backtest?bars=${encodeURIComponent(String(bars))}`, { timeoutMs: COMMAND_TIMEOUT_MS + 5000 });
    if (res === null) {
      hideBacktest();
      setResult('#backtest-result', 'The backtest did not finish within 30 s.', 'error');
      return;
    }
    if (!res || typeof res !== 'object') throw new ApiError('unexpected answer to the backtest');
    renderBacktest(res);
    const n = Array.isArray(res.trades) ? res.trades.length : 0;
    setResult('#backtest-result', `${clock()}  Backtest done: ${n} trade${n === 1 ? '' : 's'}.`, 'ok');
    clearError('backtest');
  } catch (e) {
    hideBacktest();
    setResult('#backtest-result', `Backtest failed: ${e.message}`, 'error');
    showError('backtest', `Backtest failed: ${e.message}`);
  } finally {
    btn.disabled = false;
  }
}

// A failed run must not leave the previous run's figures looking like its answer.
function hideBacktest() {
  for (const sel of ['#backtest-summary', '#backtest-table', '#equity-chart']) $(sel).classList.add('hidden');
}

function renderBacktest(res) {
  const trades = Array.isArray(res.trades) ? res.trades : [];
  $('#backtest-summary').classList.remove('hidden');
  setText('#bt-signals', isNum(res.signals) ? String(res.signals) : '—');
  setText('#bt-trades', String(trades.length));
  setText('#bt-win-rate', fmtNum(res.win_rate, 1) + '%');
  setText('#bt-net-profit', fmtSigned(res.net_profit));
  $('#bt-net-profit').className = 'tile-value mono ' + signClass(res.net_profit);

  const table = $('#backtest-table');
  table.classList.remove('hidden');
  $('#equity-chart').classList.remove('hidden');
  table.dataset.trades = String(trades.length);
  const tbody = table.querySelector('tbody');
  let equity = 0;
  const curve = [0];
  const rows = trades.map((t, i) => {
    // The server's running total is summed before rounding, so it ends on the net profit.
    if (isNum(t.equity)) equity = t.equity;
    else equity = Math.round((equity + (isNum(t.profit) ? t.profit : 0)) * 100) / 100;
    curve.push(equity);
    return el('tr', null,
      el('td', { class: 'mono', text: String(i + 1) }),
      el('td', { class: 'left ' + (t.side === 'BUY' ? 'up' : t.side === 'SELL' ? 'down' : ''), text: t.side || '—' }),
      el('td', { class: 'left mono', text: fmtTime(t.time) }),
      el('td', { class: 'mono', text: fmtNum(t.entry, 5) }),
      el('td', { class: 'mono', text: fmtNum(t.exit, 5) }),
      el('td', { class: 'mono ' + signClass(t.profit), text: fmtSigned(t.profit) }),
      el('td', { class: 'mono ' + signClass(equity), text: fmtSigned(equity) }));
  });
  if (!rows.length) {
    rows.push(el('tr', { class: 'empty-row' }, el('td', { colspan: 7, text: 'No completed trades in this replay' })));
  }
  tbody.replaceChildren(...rows);
  charts.showEquity(curve, trades);
}
