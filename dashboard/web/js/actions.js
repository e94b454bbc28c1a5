// The control buttons (start, stop, pause, resume, buy, sell, close all, reset limits, and
// the close and level buttons of each position): which apply in which state, and sending them.
import { api, COMMAND_TIMEOUT_MS } from './api.js';
import { $, setResult } from './dom.js';
import { showError, clearError } from './errors.js';
import { clock } from './format.js';
import { loadHistory } from './history.js';
import { lastState, poll } from './state.js';

// Which control applies in which state; a button that would do nothing is disabled,
// so a second press cannot be reported as done.
function actionApplies(action, s) {
  const status = s && typeof s.status === 'string' ? s.status : 'IDLE';
  const open = s && Array.isArray(s.positions) ? s.positions.length : 0;
  switch (action) {
    case 'start': return status === 'IDLE' || status === 'STOPPED';
    case 'stop': return status === 'RUNNING' || status === 'PAUSED';
    case 'pause': return status === 'RUNNING';
    case 'resume': return status === 'PAUSED';
    case 'close_all': return open > 0;
    default: return true;
  }
}

const STATE_ACTIONS = { start: 1, stop: 1, pause: 1, resume: 1, close_all: 1 };
const SETTLE_MS = 5000;
let actionBusy = false;
let settling = null;

export function renderButtons(s) {
  if (settling && (Date.now() > settling.until || !actionApplies(settling.action, s))) settling = null;
  const hold = actionBusy || settling !== null;
  const controls = $('#controls');
  controls.dataset.settled = String(!hold);
  for (const btn of document.querySelectorAll('.control-buttons [data-action]')) {
    btn.disabled = hold || !actionApplies(btn.dataset.action, s);
  }
}

export const ACTION_LABELS = {
  start: 'Start', stop: 'Stop', pause: 'Pause', resume: 'Resume',
  close_all: 'Close all', reset_limits: 'Reset limits', buy: 'Buy', sell: 'Sell',
};

// A live market order takes a second, deliberate click, as closing a live position does;
// a paper one is sent at once.
export function confirmLiveOrders(live) {
  for (const [id, text] of [['#btn-buy', 'Confirm live BUY'], ['#btn-sell', 'Confirm live SELL']]) {
    const btn = $(id);
    if (!btn) continue;
    if (live) btn.dataset.confirm = text;
    else if (btn.dataset.armed !== '1') delete btn.dataset.confirm;
  }
}

// Destructive buttons ask for a second click within a few seconds instead of a
// dialog box, which a desktop window may not show.
function armed(btn) {
  if (!btn.dataset.confirm) return true;
  if (btn.dataset.armed === '1') {
    clearTimeout(btn._disarm);
    btn.dataset.armed = '';
    btn.textContent = btn._label;
    btn.classList.remove('confirming');
    return true;
  }
  btn._label = btn.textContent;
  btn.dataset.armed = '1';
  btn.textContent = btn.dataset.confirm;
  btn.classList.add('confirming');
  btn._disarm = setTimeout(() => {
    btn.dataset.armed = '';
    btn.textContent = btn._label;
    btn.classList.remove('confirming');
  }, 4000);
  return false;
}

// True once the bot confirmed the action.
export async function runAction(btn, body, label) {
  if (actionBusy) return;
  if (settling || !actionApplies(body.action, lastState)) {
    setResult('#action-result', `${clock()}  ${label}: nothing to do in state ${(lastState && lastState.status) || 'IDLE'}.`, 'warn');
    return;
  }
  if (!armed(btn)) {
    setResult('#action-result', `${label}: click again to confirm.`, 'warn');
    return;
  }
  actionBusy = true;
  btn.disabled = true;
  let done = false;
  renderButtons(lastState);
  setResult('#action-result', `${clock()}  ${label}: sending…`, null);
  try {
    const res = await api('/api/action', { method: 'POST', body, timeoutMs: COMMAND_TIMEOUT_MS });
    if (res && res.ok === true) {
      // The snapshot changes on the engine's next tick; until it shows the new state the
      // controls stay off, so a quick second press cannot send the same command again.
      if (body.action in STATE_ACTIONS) settling = { action: body.action, until: Date.now() + SETTLE_MS };
      setResult('#action-result', `${clock()}  ${label}: done.`, 'ok');
      clearError('action');
      done = true;
    } else if (body.action === 'start') {
      setResult('#action-result', `${clock()}  Start was refused — the log says why.`, 'error');
    } else if (body.action === 'close_position') {
      setResult('#action-result', `${clock()}  ${label}: the position could not be closed — see the log.`, 'error');
    } else {
      setResult('#action-result', `${clock()}  ${label}: not confirmed by the bot (no answer within 30 s).`, 'error');
    }
  } catch (e) {
    setResult('#action-result', `${clock()}  ${label} failed: ${e.message}`, 'error');
    showError('action', `${label} failed: ${e.message}`);
  } finally {
    actionBusy = false;
    btn.disabled = false;
    renderButtons(lastState);
    poll();
    loadHistory();
  }
  return done;
}
