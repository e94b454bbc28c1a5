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
  enable_notifications: 'Notifications', candle_count: 'Candles per tick',
  poll_interval_ms: 'Poll interval (ms)', telegram: 'Telegram', indicators: 'Indicators', mt5: 'MetaTrader 5',
  mt5_bridge: 'Remote terminal bridge',
  'telegram.enabled': 'Send to Telegram', 'telegram.bot_token': 'Bot token', 'telegram.chat_id': 'Chat id',
  'telegram.remember_token': 'Remember token',
  'indicators.rsi_period': 'RSI period', 'indicators.ema_fast': 'EMA fast period',
  'indicators.ema_slow': 'EMA slow period', 'indicators.rsi_levels': 'RSI levels (comma separated)',
  'mt5.path': 'Terminal path', 'mt5.login': 'Login (0 = terminal’s own)', 'mt5.password': 'Password',
  'mt5.server': 'Server', 'mt5.remember_password': 'Remember password',
  'mt5_bridge.enabled': 'Use the bridge', 'mt5_bridge.url': 'Bridge address', 'mt5_bridge.token': 'Bridge token',
};

const labelOf = (path) => LABELS[path] ||
  path.split('.').pop().replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());


function buildField(path, value) {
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
    wrap.append(el('input', {
      id, type: 'number', step: integer ? '1' : 'any', inputmode: integer ? 'numeric' : 'decimal', value: String(value),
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

export function buildFields(container, map, prefix) {
  for (const [key, value] of Object.entries(map)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (PAGE_ONLY.has(path)) continue;
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      const fs = el('fieldset', { dataset: { group: path } }, el('legend', { text: labelOf(path) }));
      buildFields(fs, value, path);
      container.append(fs);
    } else {
      container.append(buildField(path, value));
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
    } else if (kind === 'int' || kind === 'real') {
      const raw = input.value.trim();
      const num = Number(raw);
      if (raw === '' || !Number.isFinite(num)) throw new Error(`${label}: a number is needed.`);
      if (kind === 'int' && !Number.isInteger(num)) throw new Error(`${label}: a whole number is needed.`);
      setIn(out, path, num);
    } else if (kind === 'list') {
      const raw = input.value.trim();
      const items = raw === '' ? [] : raw.split(/[\s,;]+/).filter(Boolean).map(Number);
      if (items.some((x) => !Number.isInteger(x))) throw new Error(`${label}: whole numbers separated by commas are needed.`);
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
