// The bot's state, polled about once a second and shown in the top bar, the signal,
// account and day cards, the positions table, the log and the candle chart.
import { confirmLiveOrders, renderButtons } from './actions.js';
import { api } from './api.js';
import { charts } from './charts.js';
import { $, el, setText } from './dom.js';
import { showError, clearError } from './errors.js';
import { isNum, fmtNum, fmtMoney, fmtSigned, fmtTime, signClass, clock } from './format.js';
import { loadHistory } from './history.js';
import { renderPositions } from './positions.js';
import { settingsLoaded } from './settings.js';

const POLL_MS = 1000;

export let lastState = null;
let lastTradeKey = '';
let logKey = '';

function renderStatus(s) {
  const status = typeof s.status === 'string' && s.status ? s.status : 'IDLE';
  const badge = $('#status');
  setText(badge, status);
  badge.dataset.status = status;
  badge.className = 'badge ' + ({ RUNNING: 'good', PAUSED: 'warn', STOPPED: 'bad' }[status] || '');
  renderButtons(s);
}

function renderState(s) {
  lastState = s;
  setText('#last-update', clock());
  renderStatus(s || {});
  if (!s || s.ok !== true) {
    setText('#chart-caption', '— waiting for the engine’s first tick');
    return;
  }
  // A live bot whose terminal is away trades nothing: no green badge may say otherwise,
  // and the chart holds the last candles the terminal gave.
  const lost = s.terminal_lost === true;
  const lostReason = lost && s.terminal_lost_reason ? String(s.terminal_lost_reason) : '';
  setText('#chart-caption', lost ? 'Terminal link lost' + (lostReason ? ': ' + lostReason : '')
    + ' — the last candles it gave; nothing is traded until it returns' : '');

  const mode = s.mode === 'LIVE' ? 'LIVE' : 'DRY RUN';
  const modeBadge = $('#mode');
  setText(modeBadge, mode);
  modeBadge.dataset.mode = mode;
  modeBadge.className = 'badge ' + (mode === 'LIVE' ? 'bad' : 'info');

  const conn = $('#connected');
  setText(conn, lost ? 'Terminal link lost — not trading' : (s.connected ? 'Connected' : 'Disconnected'));
  conn.dataset.connected = lost ? 'lost' : String(!!s.connected);
  conn.className = 'badge ' + (lost ? 'bad lost' : (s.connected ? 'good' : 'bad'));
  conn.title = lostReason;

  const sim = $('#simulated');
  sim.classList.toggle('hidden', !s.simulated);
  sim.dataset.simulated = String(!!s.simulated);
  $('#paused-flag').classList.toggle('hidden', !s.paused);

  setText('#symbol', s.symbol || '—');
  setText('#timeframe', settingsLoaded && settingsLoaded.timeframe ? String(settingsLoaded.timeframe) : '');
  setText('#spread', isNum(s.spread) ? fmtNum(s.spread, 1) : '—');

  // Account
  const acc = s.account && typeof s.account === 'object' ? s.account : {};
  setText('#acc-balance', fmtMoney(acc.balance));
  setText('#acc-equity', fmtMoney(acc.equity));
  setText('#acc-profit', fmtSigned(acc.profit));
  $('#acc-profit').className = 'mono ' + signClass(acc.profit);
  setText('#acc-login', acc.login !== undefined && acc.login !== null && acc.login !== '' ? String(acc.login) : '—');
  setText('#acc-server', acc.server ? String(acc.server) : '—');
  setText('#acc-name', acc.name ? String(acc.name) : '—');
  setText('#account-currency', acc.currency ? String(acc.currency) : '');

  // Signal
  const sig = s.signal && typeof s.signal === 'object' ? s.signal : null;
  const sigText = sig && sig.signal ? String(sig.signal) : '—';
  const sigNode = $('#signal');
  setText(sigNode, sigText);
  sigNode.dataset.signal = sig ? sigText : '';
  const conf = isNum(s.confidence) ? s.confidence : 0;
  setText('#confidence', fmtNum(conf, 1) + '%');
  $('#confidence-meter').style.width = Math.max(0, Math.min(100, conf)) + '%';
  setText('#signal-reason', sig && sig.reason ? String(sig.reason) : (sig ? '' : 'No signal yet'));
  setText('#signal-bar-time', sig && sig.bar_time ? 'bar ' + fmtTime(sig.bar_time) : '');
  setText('#val-rsi', fmtNum(s.rsi, 4));
  setText('#val-ema48', fmtNum(s.ema48, 4));
  setText('#val-ema50', fmtNum(s.ema50, 4));

  // Day
  setText('#day-profit', fmtSigned(isNum(s.day_profit) ? s.day_profit : 0));
  $('#day-profit').className = 'tile-value mono ' + signClass(s.day_profit);
  setText('#win-rate', fmtNum(isNum(s.win_rate) ? s.win_rate : 0, 1) + '%');
  setText('#trades-today', isNum(s.trades_today) ? String(s.trades_today) : '—');
  const halted = $('#halted');
  setText(halted, lost ? 'Not trading — terminal link lost' : (s.halted ? 'Halted for today' : 'Trading allowed'));
  halted.dataset.halted = String(!!s.halted);
  halted.className = 'badge ' + (lost || s.halted ? 'bad' : 'good');
  // A journal write that keeps failing outranks the risk note: trades are kept only in memory.
  const pending = isNum(s.journal_pending) ? s.journal_pending : 0;
  setText('#risk-reason', pending > 0 ? 'Journal write failing — ' + pending + ' record(s) waiting in memory'
                                      : (s.risk_reason ? String(s.risk_reason) : '—'));

  renderPositions(Array.isArray(s.positions) ? s.positions : [], mode === 'LIVE');
  confirmLiveOrders(mode === 'LIVE');
  renderLog(Array.isArray(s.logs) ? s.logs : []);
  charts.update(s);

  // A changed trade count or marker list means the history has new rows.
  const tradeKey = JSON.stringify([s.trades_today, Array.isArray(s.markers) ? s.markers.length : 0,
    Array.isArray(s.markers) && s.markers.length ? s.markers[s.markers.length - 1] : null]);
  if (lastTradeKey && tradeKey !== lastTradeKey) loadHistory();
  lastTradeKey = tradeKey;
}

// The status badges and the data attribute each one carries for its state.
const STATUS_BADGES = [['#status', 'status'], ['#mode', 'mode'], ['#connected', 'connected'], ['#halted', 'halted']];

// Without an answer from the bot, what the badges last said may no longer hold (a bot that
// died looks exactly like one that runs): each turns grey and reads "unknown" until a
// poll succeeds again.
function renderUnknown() {
  for (const [id, key] of STATUS_BADGES) {
    const badge = $(id);
    setText(badge, 'unknown');
    badge.dataset[key] = 'unknown';
    badge.className = 'badge unknown';
  }
  $('#connected').title = '';
  $('#simulated').classList.add('hidden');
  $('#paused-flag').classList.add('hidden');
}

function renderLog(lines) {
  const key = lines.join('\n');
  if (key === logKey) return;
  logKey = key;
  const box = $('#log');
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 30;
  box.replaceChildren(...lines.map((line) => {
    const text = String(line);
    let cls = 'line';
    // "restored after 3 failed attempts" is good news, for all its "failed".
    if (/\blink restored\b/i.test(text)) cls += ' good';
    else if (/\b(fail|failed|error|refus|cannot|blocked|halt|link lost)/i.test(text)) cls += ' err';
    else if (/\b(opened|closed ticket|started)\b/i.test(text)) cls += ' good';
    return el('div', { class: cls, text });
  }));
  if (atBottom) box.scrollTop = box.scrollHeight;
}

let pollTimer = null;
let polling = false;

export async function poll() {
  clearTimeout(pollTimer);
  if (polling) return;
  polling = true;
  try {
    const s = await api('/api/state', { timeoutMs: 8000 });
    renderState(s && typeof s === 'object' ? s : null);
    clearError('state');
  } catch (e) {
    renderUnknown();
    showError('state', `Lost contact with the bot: ${e.message}. Retrying…`);
  } finally {
    polling = false;
    pollTimer = setTimeout(poll, POLL_MS);
  }
}
