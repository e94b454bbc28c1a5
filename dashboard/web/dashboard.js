/* Orvik Bot Trader dashboard: polls the bot's state about once a second and drives it
   through the JSON API. Native modules (js/), no build step; every text from the server
   goes into the page through textContent, never as markup. This module wires the cards
   to the page's buttons and forms and starts the polling. */
import { ACTION_LABELS, runAction } from './js/actions.js';
import { api } from './js/api.js';
import { runBacktest } from './js/backtest.js';
import { charts } from './js/charts.js';
import { $, setResult } from './js/dom.js';
import { clearErrors } from './js/errors.js';
import { clock } from './js/format.js';
import { exportCsv, loadHistory, setupCostsToggle } from './js/history.js';
import { loadAccountEquity } from './js/account_equity.js';
import { loadSettings, saveSettings } from './js/settings.js';
import { lastState, poll } from './js/state.js';
import { initTheme } from './js/theme.js';

const HISTORY_EVERY_MS = 15000;

function start() {
  charts.init();
  initTheme();
  for (const btn of document.querySelectorAll('.control-buttons [data-action]')) {
    const action = btn.dataset.action;
    btn.addEventListener('click', () => runAction(btn, { action }, ACTION_LABELS[action] || action));
  }
  $('#error-dismiss').addEventListener('click', () => {
    // A lost connection shows again on the next failed poll.
    clearErrors();
  });
  $('#backtest-form').addEventListener('submit', runBacktest);
  $('#settings-form').addEventListener('submit', saveSettings);
  $('#btn-settings-reload').addEventListener('click', async () => {
    if (await loadSettings()) setResult('#settings-result', `${clock()}  Settings reloaded.`, 'ok');
  });
  $('#btn-history-refresh').addEventListener('click', loadHistory);
  $('#export-link').addEventListener('click', exportCsv);
  setupCostsToggle();

  poll();
  loadSettings();
  loadHistory();
  setInterval(loadHistory, HISTORY_EVERY_MS);
}

// Exposed for the browser tests and for poking at the page from the console.
window.orvikDashboard = {
  api, poll, loadHistory, loadSettings, loadAccountEquity,
  get state() { return lastState; },
  // The bars the candle chart holds right now.
  chartBars: () => (charts.candles ? charts.candles.data() : []),
};

// A module runs once the page is parsed, so every element is there already.
start();
