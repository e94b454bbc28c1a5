// The settings card: loading, showing and saving the bot's settings.
import { api, ApiError, COMMAND_TIMEOUT_MS } from './api.js';
import { charts } from './charts.js';
import { $, el, setResult } from './dom.js';
import { showError, clearError } from './errors.js';
import { isNum, clock } from './format.js';
import {
  buildFields, collectSettings, fillSymbolOptions, telegramTestBody, labelledError, markFieldError, clearFieldErrors,
  NOTIFY_TEST_BUTTON, NOTIFY_TEST_RESULT,
} from './settings_form.js';
import { poll } from './state.js';
import { themeDefault } from './theme.js';

export let settingsLoaded = null;  // the config map as last read, for shapes and kept secrets

function renderSettings(payload) {
  const config = payload && payload.config && typeof payload.config === 'object' ? payload.config : null;
  if (!config) throw new ApiError('the settings answer has no config');
  settingsLoaded = config;
  const box = $('#settings-fields');
  box.replaceChildren();
  const ranges = payload.ranges && typeof payload.ranges === 'object' ? payload.ranges : {};
  buildFields(box, config, '', ranges);
  const test = document.getElementById(NOTIFY_TEST_BUTTON);
  if (test) test.addEventListener('click', sendTestMessage);
  $('#settings-form').dataset.loaded = 'true';

  const notices = Array.isArray(payload.notices) ? payload.notices : [];
  const list = $('#settings-notices');
  list.replaceChildren(...notices.map((n) => el('li', { text: String(n) })));
  list.classList.toggle('hidden', notices.length === 0);

  if (typeof config.dark_mode === 'boolean') themeDefault(config.dark_mode);
  if (config.indicators && Array.isArray(config.indicators.rsi_levels)) charts.setLevels(config.indicators.rsi_levels);
}

let symbolsAnswer = null;  // the last /api/symbols answer, shown again when the form is rebuilt

// The symbol field's suggestions: the terminal's symbols, read afresh with every load of
// the settings. A failure only leaves the field without suggestions; it stays typeable.
async function loadSymbols() {
  try {
    symbolsAnswer = await api('/api/symbols');
  } catch (e) {
    const source = $('#symbol-source');
    if (source) source.textContent = `The symbol list could not be loaded (${e.message}); type the symbol.`;
    return;
  }
  fillSymbolOptions(symbolsAnswer);
}

export async function loadSettings() {
  try {
    renderSettings(await api('/api/settings'));
    clearError('settings-load');
    if (symbolsAnswer) fillSymbolOptions(symbolsAnswer);
    loadSymbols();
    return true;
  } catch (e) {
    setResult('#settings-result', `Could not load the settings: ${e.message}`, 'error');
    showError('settings-load', `Settings: ${e.message}`);
    return false;
  }
}

let liveArmTimer = null;

export async function saveSettings(ev) {
  ev.preventDefault();
  if (!settingsLoaded) {
    setResult('#settings-result', 'The settings are not loaded yet.', 'error');
    return;
  }
  let config;
  try {
    config = collectSettings(settingsLoaded);
  } catch (e) {
    setResult('#settings-result', e.message, 'error');
    if (e.field) markFieldError(e.field, 'settings-result');
    return;
  }
  const btn = $('#btn-settings-save');
  // Switching to live trading with real money takes a second, deliberate click.
  const goingLive = settingsLoaded.dry_run !== false && config.dry_run === false;
  if (goingLive && btn.dataset.armed !== '1') {
    btn.dataset.armed = '1';
    btn.textContent = 'Confirm: trade LIVE';
    btn.classList.add('confirming');
    setResult('#settings-result', 'Dry run is off: the bot will send real orders once started. Click again to confirm.', 'error');
    clearTimeout(liveArmTimer);
    liveArmTimer = setTimeout(disarmSave, 6000);
    return;
  }
  disarmSave();
  btn.disabled = true;
  setResult('#settings-result', 'Saving…', null);
  try {
    const res = await api('/api/settings', { method: 'POST', body: { config }, timeoutMs: COMMAND_TIMEOUT_MS + 5000 });
    if (!res || res.ok !== true) throw new ApiError((res && res.error) || 'the bot did not confirm the save');
    let note = 'Saved. The bot was rebuilt from the new settings and is idle until started; today\'s tally and limits are kept.';
    let kind = 'ok';
    if (config.dry_run === false && isNum(config.stop_loss_points) && config.stop_loss_points <= 0) {
      note += ' Live trading needs a stop loss above 0 points, so the bot stays in dry run.';
      kind = 'warn';
    }
    clearFieldErrors();
    clearError('settings');
    await loadSettings();
    setResult('#settings-result', `${clock()}  ${note}`, kind);
    poll();
  } catch (e) {
    if (e.payload && e.payload.saved === true) {
      // Written to the file, but the bot still runs on its previous settings: the
      // server's text says when they take effect. The form keeps what was entered.
      setResult('#settings-result', `${clock()}  ${e.message}`, 'warn');
      showError('settings', e.message);
    } else {
      // A refused setting is named by its field's label, and the field is shown.
      const field = e.payload && typeof e.payload.field === 'string' ? e.payload.field : null;
      const message = field ? labelledError(field, e.message) : e.message;
      setResult('#settings-result', `Save failed: ${message}`, 'error');
      showError('settings', `Settings save failed: ${message}`);
      if (field) markFieldError(field, 'settings-result');
      else clearFieldErrors();
    }
  } finally {
    btn.disabled = false;
  }
}

function disarmSave() {
  clearTimeout(liveArmTimer);
  const btn = $('#btn-settings-save');
  btn.dataset.armed = '';
  btn.textContent = 'Save settings';
  btn.classList.remove('confirming');
}

// The Telegram settings' "Send test message", with what the form holds (saved or not).
async function sendTestMessage() {
  const btn = document.getElementById(NOTIFY_TEST_BUTTON);
  const result = `#${NOTIFY_TEST_RESULT}`;
  if (!settingsLoaded || !btn) return;
  btn.disabled = true;
  setResult(result, 'Sending…', null);
  try {
    // The server waits at most about ten seconds for Telegram.
    const res = await api('/api/notify/test', { method: 'POST', body: telegramTestBody(settingsLoaded), timeoutMs: 20000 });
    if (res && res.ok === true) setResult(result, `${clock()}  Sent: check the chat for “Orvik Bot Trader: test message”.`, 'ok');
    else setResult(result, `Not sent: ${(res && res.error) || 'no answer'}`, 'error');
  } catch (e) {
    setResult(result, `Not sent: ${e.message}`, 'error');
  } finally {
    btn.disabled = false;
  }
}
