// The settings form: one field per setting, built from the shape of the settings map,
// and the map read back from the fields.
import { el } from './dom.js';

const KEEP = '__KEEP__';

const SECRETS = {
  'mt5.password': { remember: 'mt5.remember_password', env: 'ORVIK_MT5_PASSWORD' },
  'telegram.bot_token': { remember: 'telegram.remember_token', env: 'ORVIK_TELEGRAM_BOT_TOKEN' },
  'mt5_bridge.token': { env: 'ORVIK_BRIDGE_TOKEN', readOnly: true },
};
const INTEGER_KEYS = new Set([
  'magic_number', 'slippage', 'cooldown_candles', 'max_trades_per_day', 'candle_count',
  'poll_interval_ms', 'indicators.rsi_period', 'indicators.ema_fast', 'indicators.ema_slow', 'mt5.login',
]);
// Settings the page keeps for itself instead: the theme is this browser's preference
// (js/theme.js), so it has no field here and a save leaves the stored value as it is.
const PAGE_ONLY = new Set(['dark_mode']);
const TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1'];
// The <datalist> of the symbol field (index.html): it sits outside the fields, so a
// rebuilt form keeps the list already loaded.
export const SYMBOL_OPTIONS = 'symbol-options';
const TRADE_MODES = { 0: 'trading disabled', 1: 'buy only', 2: 'sell only', 3: 'close only', 4: 'full trading' };
const LABELS = {
  symbol: 'Symbol', timeframe: 'Timeframe', lot_size: 'Lot size', risk_percent: 'Risk per trade (%)',
  use_risk_sizing: 'Size from risk (%)', stop_loss_points: 'Stop loss (points)',
  take_profit_points: 'Take profit (points)', magic_number: 'Magic number', comment: 'Order comment',
  slippage: 'Slippage (points)', spread_limit: 'Spread limit (points)', cooldown_candles: 'Cooldown (candles)',
  max_trades_per_day: 'Max trades per day', daily_profit_target: 'Daily profit target',
  daily_loss_limit: 'Daily loss limit', session_start: 'Session start (HH:MM)', session_end: 'Session end (HH:MM)',
  close_on_reverse: 'Close on reverse signal', dry_run: 'Dry run (paper trading)',
  enable_notifications: 'Telegram notifications', candle_count: 'Candles per tick',
  poll_interval_ms: 'Poll interval (ms)', telegram: 'Telegram', indicators: 'Indicators', mt5: 'MetaTrader 5',
  mt5_bridge: 'Remote terminal bridge',
  'telegram.enabled': 'Telegram notifications', 'telegram.bot_token': 'Bot token', 'telegram.chat_id': 'Chat id',
  'telegram.remember_token': 'Remember token',
  'indicators.rsi_period': 'RSI period', 'indicators.ema_fast': 'EMA fast period',
  'indicators.ema_slow': 'EMA slow period', 'indicators.rsi_levels': 'RSI levels (comma separated)',
  'mt5.path': 'Terminal path', 'mt5.login': 'Login (0 = terminal’s own)', 'mt5.password': 'Password',
  'mt5.server': 'Server', 'mt5.remember_password': 'Remember password',
  'mt5_bridge.enabled': 'Use the bridge', 'mt5_bridge.url': 'Bridge address', 'mt5_bridge.token': 'Bridge token',
};

export const labelOf = (path) => LABELS[path] ||
  path.split('.').pop().replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());

// One switch turns notifications on and off: the settings file keeps both of its keys
// (the hub's enable_notifications and telegram.enabled), and the switch sets both.
const NOTIFY_SWITCH = 'telegram.enabled';
const SWITCH_ALSO_SETS = 'enable_notifications';
// Settings with no field of their own, shown by the field that sets them.
const SHOWN_BY = { [SWITCH_ALSO_SETS]: NOTIFY_SWITCH };

// Where the two things Telegram needs come from, under the Telegram settings.
const TELEGRAM_HELP = [
  'Bot token: in Telegram, message @BotFather, send /newbot, and paste the token it gives you.',
  'Chat id: send your new bot any message, then open api.telegram.org/bot<token>/getUpdates and copy "chat":{"id":…} (or ask @userinfobot).',
];
export const NOTIFY_TEST_BUTTON = 'btn-notify-test';
export const NOTIFY_TEST_RESULT = 'notify-test-result';

function telegramExtras() {
  return el('div', { class: 'telegram-help' },
    ...TELEGRAM_HELP.map((line) => el('p', { class: 'muted', text: line })),
    el('div', { class: 'notify-test-row' },
      el('button', { type: 'button', class: 'small', id: NOTIFY_TEST_BUTTON, text: 'Send test message' }),
      el('span', { class: 'result', id: NOTIFY_TEST_RESULT, 'aria-live': 'polite' })));
}


function buildField(path, value, range) {
  const id = 'set-' + path.replace(/[^a-z0-9]+/gi, '-');
  const label = labelOf(path);
  const secret = SECRETS[path];
  if (secret) {
    const isSet = value === KEEP || (typeof value === 'string' && value !== '');
    const wrap = el('div', { class: 'field secret', dataset: { path, kind: 'secret', set: String(isSet) } });
    wrap.append(el('label', { for: id, text: label }));
    if (secret.readOnly) {
      // The bridge token is only ever taken from the environment; the page can only
      // show whether one is there.
      wrap.append(el('div', { class: 'secret-row' },
        el('input', { id, type: 'text', readonly: true, value: isSet ? 'set' : 'not set', 'data-secret-display': true })));
      wrap.append(el('span', { class: 'secret-state muted', text: `Read from ${secret.env}; never stored in the settings file.` }));
      return wrap;
    }
    const input = el('input', {
      id, type: 'password', autocomplete: 'new-password', spellcheck: 'false',
      placeholder: isSet ? '•••••• set — leave empty to keep' : 'not set',
    });
    const row = el('div', { class: 'secret-row' }, input);
    if (isSet) {
      const clearId = id + '-clear';
      row.append(el('label', { class: 'secret-clear', for: clearId },
        el('input', { type: 'checkbox', id: clearId, 'data-secret-clear': true }), 'clear'));
    }
    wrap.append(row);
    wrap.append(el('span', {
      class: 'secret-state muted',
      text: `Kept only with “${labelOf(secret.remember)}” on; otherwise set ${secret.env}.`,
    }));
    return wrap;
  }
  if (typeof value === 'boolean') {
    const input = el('input', { id, type: 'checkbox' });
    input.checked = value;
    return el('div', { class: 'field check', dataset: { path, kind: 'bool' } }, input, el('label', { for: id, text: label }));
  }
  const wrap = el('div', { class: 'field', dataset: { path } });
  wrap.append(el('label', { for: id, text: label }));
  if (typeof value === 'number') {
    const integer = INTEGER_KEYS.has(path);
    wrap.dataset.kind = integer ? 'int' : 'real';
    // The bounds a save takes, from the server's checks (a hint: the form is not
    // validated by the browser, the server names the field it refuses).
    wrap.append(el('input', {
      id, type: 'number', step: integer ? '1' : 'any', inputmode: integer ? 'numeric' : 'decimal', value: String(value),
      min: range && Number.isFinite(range.min) ? String(range.min) : null,
      max: range && Number.isFinite(range.max) ? String(range.max) : null,
    }));
  } else if (Array.isArray(value)) {
    wrap.dataset.kind = 'list';
    wrap.append(el('input', { id, type: 'text', value: value.join(', ') }));
  } else if (path === 'symbol') {
    // Typed freely, with the terminal's symbols (or the usual ones) offered as it is typed.
    wrap.dataset.kind = 'text';
    wrap.append(el('input', {
      id, type: 'text', value: value === null || value === undefined ? '' : String(value), spellcheck: 'false',
      list: SYMBOL_OPTIONS, autocomplete: 'off', placeholder: 'Type to search the symbols',
    }));
    wrap.append(el('span', { class: 'muted symbol-source', id: 'symbol-source', text: 'Loading the symbols…' }));
  } else if (path === 'timeframe') {
    wrap.dataset.kind = 'text';
    const select = el('select', { id });
    const current = String(value || '').toUpperCase();
    const opts = TIMEFRAMES.includes(current) || !current ? TIMEFRAMES : [current, ...TIMEFRAMES];
    for (const tf of opts) select.append(el('option', { value: tf, text: tf }));
    select.value = current || 'M1';
    wrap.append(select);
  } else {
    wrap.dataset.kind = 'text';
    wrap.append(el('input', { id, type: 'text', value: value === null || value === undefined ? '' : String(value), spellcheck: 'false' }));
  }
  return wrap;
}

// `ranges` maps key paths to {min, max} (the settings answer's `ranges`); `root` is the
// whole settings map, for the one switch that shows two settings.
export function buildFields(container, map, prefix, ranges = {}, root = map) {
  for (const [key, value] of Object.entries(map)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (PAGE_ONLY.has(path) || SHOWN_BY[path]) continue;
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      const fs = el('fieldset', { dataset: { group: path } }, el('legend', { text: labelOf(path) }));
      buildFields(fs, value, path, ranges, root);
      if (path === 'telegram') fs.append(telegramExtras());
      container.append(fs);
    } else if (path === NOTIFY_SWITCH) {
      container.append(buildField(path, value === true && root[SWITCH_ALSO_SETS] !== false));
    } else {
      container.append(buildField(path, value, ranges[path]));
    }
  }
}

function getIn(map, path) {
  return path.split('.').reduce((m, k) => (m && typeof m === 'object' ? m[k] : undefined), map);
}
function setIn(map, path, value) {
  const keys = path.split('.');
  let m = map;
  for (const k of keys.slice(0, -1)) {
    if (!m[k] || typeof m[k] !== 'object') m[k] = {};
    m = m[k];
  }
  m[keys[keys.length - 1]] = value;
}

function fieldError(path, message) {
  const e = new Error(message);
  e.field = path;
  return e;
}

// Reads the form back into a settings map shaped like `loaded`, the map the fields were
// built from (kept secrets come from it). Throws a readable message naming the field
// when a value cannot be used.
export function collectSettings(loaded) {
  const out = {};
  for (const field of document.querySelectorAll('#settings-fields .field')) {
    const path = field.dataset.path;
    const kind = field.dataset.kind;
    const label = labelOf(path);
    const input = field.querySelector('input:not([data-secret-clear]), select');
    if (kind === 'secret') {
      const original = getIn(loaded, path);
      if (SECRETS[path] && SECRETS[path].readOnly) {
        setIn(out, path, original === KEEP ? KEEP : (typeof original === 'string' ? original : ''));
        continue;
      }
      const clear = field.querySelector('[data-secret-clear]');
      if (clear && clear.checked) setIn(out, path, '');
      else if (input.value !== '') setIn(out, path, input.value);
      else setIn(out, path, original === KEEP ? KEEP : '');
    } else if (kind === 'bool') {
      setIn(out, path, input.checked);
      if (path === NOTIFY_SWITCH) setIn(out, SWITCH_ALSO_SETS, input.checked);
    } else if (kind === 'int' || kind === 'real') {
      const raw = input.value.trim();
      const num = Number(raw);
      if (raw === '' || !Number.isFinite(num)) throw fieldError(path, `${label}: a number is needed.`);
      if (kind === 'int' && !Number.isInteger(num)) throw fieldError(path, `${label}: a whole number is needed.`);
      setIn(out, path, num);
    } else if (kind === 'list') {
      const raw = input.value.trim();
      const items = raw === '' ? [] : raw.split(/[\s,;]+/).filter(Boolean).map(Number);
      if (items.some((x) => !Number.isInteger(x))) throw fieldError(path, `${label}: whole numbers separated by commas are needed.`);
      setIn(out, path, items);
    } else {
      setIn(out, path, input.value);
    }
  }
  return out;
}

// Fills the symbol field's list from a /api/symbols answer and says where it came from.
export function fillSymbolOptions(answer) {
  const list = document.getElementById(SYMBOL_OPTIONS);
  const symbols = answer && Array.isArray(answer.symbols) ? answer.symbols : [];
  list.replaceChildren(...symbols.filter((s) => s && typeof s.name === 'string' && s.name).map((s) => {
    const facts = [];
    if (typeof s.description === 'string' && s.description && s.description !== s.name) facts.push(s.description);
    if (Number.isInteger(s.digits)) facts.push(`${s.digits} digits`);
    if (Number.isInteger(s.trade_mode)) facts.push(TRADE_MODES[s.trade_mode] || `trade mode ${s.trade_mode}`);
    return el('option', { value: s.name, label: facts.join(' · ') || s.name });
  }));
  const source = document.getElementById('symbol-source');
  if (!source) return;
  source.textContent = answer && answer.source === 'terminal'
    ? `${list.children.length} symbols offered by the connected terminal.`
    : 'No terminal connected: common symbols are suggested, and any name can be typed.';
}

// The body of a "Send test message": the token and chat id as the form holds them, so a
// trader can try them before saving. A token left empty while one is set is KEEP (the
// server takes the saved one), a cleared one is empty.
export function telegramTestBody(loaded) {
  const body = {};
  const tokenField = document.querySelector('#settings-fields .field[data-path="telegram.bot_token"]');
  if (tokenField) {
    const input = tokenField.querySelector('input:not([data-secret-clear])');
    const clear = tokenField.querySelector('[data-secret-clear]');
    const original = getIn(loaded, 'telegram.bot_token');
    if (clear && clear.checked) body.bot_token = '';
    else if (input && input.value !== '') body.bot_token = input.value;
    else body.bot_token = original === KEEP ? KEEP : '';
  }
  const chat = document.querySelector('#settings-fields .field[data-path="telegram.chat_id"] input');
  if (chat) body.chat_id = chat.value;
  return body;
}

// A refused setting, named by its label: the server's "setting 'lot_size': ..." reads
// "Lot size: ...".
export function labelledError(path, message) {
  const label = labelOf(path);
  const text = String(message || '');
  const prefix = `setting '${path}'`;
  if (text.startsWith(prefix + ': ')) return `${label}: ${text.slice(prefix.length + 2)}`;
  if (text.startsWith(prefix)) return `${label}${text.slice(prefix.length)}`;
  return text.startsWith(label) ? text : `${label}: ${text}`;
}

const INVALID = 'field-invalid';

// Marks the field of `path` (or the group it names) as refused and brings it into view.
export function markFieldError(path, resultId) {
  clearFieldErrors();
  const shown = SHOWN_BY[path] || path;
  const box = document.querySelector(`#settings-fields .field[data-path="${CSS.escape(shown)}"]`) ||
    document.querySelector(`#settings-fields fieldset[data-group="${CSS.escape(shown)}"]`);
  if (!box) return null;
  box.classList.add(INVALID);
  const input = box.querySelector('input:not([data-secret-clear]), select');
  if (input) {
    input.setAttribute('aria-invalid', 'true');
    if (resultId) input.setAttribute('aria-describedby', resultId);
  }
  box.scrollIntoView({ block: 'center', behavior: 'auto' });
  if (input) input.focus({ preventScroll: true });
  return box;
}

export function clearFieldErrors() {
  for (const box of document.querySelectorAll(`#settings-fields .${INVALID}`)) {
    box.classList.remove(INVALID);
    for (const input of box.querySelectorAll('[aria-invalid]')) {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
  }
}
