/* Owner control panel: sign in, watch the engine and the bridge, steer the engine, keep
   the customer list, change settings, read the log and the trade history, change the
   owner password. Everything goes through /api/control/; every value from the server is
   shown as text, never as markup. */
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const KEEP = '__KEEP__';
  const SECRET_PATHS = new Set(['mt5.password', 'telegram.bot_token', 'mt5_bridge.token']);
  const OVERVIEW_EVERY_MS = 3000;
  let overviewTimer = null;
  let settingsLoaded = null;

  class ApiError extends Error {
    constructor(message, status) { super(message); this.status = status; }
  }

  async function api(path, body) {
    const init = { cache: 'no-store', credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch('/api/control/' + path, init);
    let data = null;
    try { data = await res.json(); } catch (_) { /* handled below */ }
    if (res.status === 401 && path !== 'login' && path !== 'password') {
      showLogin();
      throw new ApiError('Signed out', 401);
    }
    if (!res.ok || (data && data.ok === false && data.error)) {
      throw new ApiError((data && data.error) || `HTTP ${res.status}`, res.status);
    }
    return data;
  }

  function result(id, text, ok) {
    const node = $(id);
    node.textContent = text;
    node.className = 'result ' + (ok ? 'ok' : 'error');
  }

  function badge(node, text, cls) {
    node.textContent = text;
    node.className = 'badge' + (cls ? ' ' + cls : '');
  }

  function money(v) {
    const n = typeof v === 'number' ? v : 0;
    return (n > 0 ? '+' : '') + n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  }

  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined || text === '' ? '—' : String(text);
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function emptyRow(tbody, columns, text) {
    const tr = document.createElement('tr');
    tr.className = 'empty-row';
    const td = document.createElement('td');
    td.colSpan = columns;
    td.textContent = text;
    tr.appendChild(td);
    tbody.appendChild(tr);
  }

  // ---- signing in and out ----

  function showLogin(session) {
    if (overviewTimer) { clearInterval(overviewTimer); overviewTimer = null; }
    $('panel').classList.add('hidden');
    $('whoami').classList.add('hidden');
    $('login-card').classList.remove('hidden');
    if (session) {
      $('login-unsecured').classList.toggle('hidden', session.secured === true);
      if (!$('login-user').value) $('login-user').value = session.username || '';
    }
  }

  function showPanel(session) {
    $('login-card').classList.add('hidden');
    $('panel').classList.remove('hidden');
    $('whoami').classList.remove('hidden');
    $('who-name').textContent = session.username || 'owner';
    $('pw-username').value = session.username || '';
    refreshOverview();
    if (!overviewTimer) overviewTimer = setInterval(refreshOverview, OVERVIEW_EVERY_MS);
    loadUsers();
    loadSettings();
    loadHistory();
    loadLogs();
  }

  async function start() {
    try {
      const session = await api('session');
      if (session.authed) showPanel(session); else showLogin(session);
    } catch (e) {
      showLogin();
      result('login-result', `Cannot reach the bot: ${e.message}`, false);
    }
  }

  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('btn-login').disabled = true;
    try {
      await api('login', { username: $('login-user').value, password: $('login-pass').value });
      $('login-pass').value = '';
      result('login-result', '', true);
      showPanel(await api('session'));
    } catch (e) {
      result('login-result', e.message, false);
    } finally {
      $('btn-login').disabled = false;
    }
  });

  $('btn-logout').addEventListener('click', async () => {
    try { await api('logout', {}); } catch (_) { /* the cookie is gone either way */ }
    showLogin(await api('session').catch(() => null));
  });

  $('btn-logout-all').addEventListener('click', async () => {
    try { await api('logout-all', {}); } catch (_) { /* signed out here either way */ }
    showLogin(await api('session').catch(() => null));
  });

  // ---- overview ----

  async function refreshOverview() {
    let o;
    try {
      o = await api('overview');
    } catch (e) {
      if (e.status !== 401) $('ov-updated').textContent = `update failed: ${e.message}`;
      return;
    }
    const eng = o.engine || {};
    const status = eng.status || 'IDLE';
    badge($('ov-status'), status, { RUNNING: 'good', PAUSED: 'warn', STOPPED: 'bad' }[status] || '');
    $('ov-status').dataset.status = status;
    engineStatus = status;
    renderEngineButtons();
    badge($('ov-mode'), eng.mode || '—', eng.mode === 'LIVE' ? 'bad' : 'info');
    $('ov-symbol').textContent = eng.symbol || '—';
    $('ov-profit').textContent = eng.ok ? money(eng.day_profit) : '—';
    $('ov-profit').className = 'mono ' + (eng.day_profit > 0 ? 'up' : eng.day_profit < 0 ? 'down' : '');
    $('ov-winrate').textContent = eng.ok ? `${eng.win_rate}%` : '—';
    $('ov-trades').textContent = eng.ok ? String(eng.trades_today) : '—';

    const br = o.bridge || {};
    const attached = br.connected === true;
    badge($('ov-bridge'), attached ? 'Agent attached' : 'No agent', attached ? 'good' : '');
    $('ov-bridge').dataset.connected = String(attached);
    $('ov-bridge-login').textContent = br.login !== null && br.login !== undefined ? String(br.login) : '—';
    $('ov-bridge-server').textContent = br.server || '—';
    $('ov-bridge-balance').textContent = typeof br.balance === 'number'
      ? `${br.balance.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })} ${br.currency || ''}`.trim()
      : '—';

    const store = o.store || {};
    $('ov-users-total').textContent = String(store.total_users ?? '—');
    $('ov-users-active').textContent = String(store.active_users ?? '—');
    $('ov-updated').textContent = 'updated ' + new Date().toLocaleTimeString('en-GB');
  }

  // ---- engine ----

  // The dashboard's rules: a control that would do nothing in the engine's state is
  // disabled (Resume only from PAUSED, so a stopped bot is never "resumed" into trading),
  // and all of them while one is being sent.
  let engineStatus = 'IDLE';
  let actionBusy = false;
  function actionApplies(action, status) {
    switch (action) {
      case 'start': return status === 'IDLE' || status === 'STOPPED';
      case 'stop': return status === 'RUNNING' || status === 'PAUSED';
      case 'pause': return status === 'RUNNING';
      case 'resume': return status === 'PAUSED';
      default: return true;
    }
  }
  function renderEngineButtons() {
    for (const btn of document.querySelectorAll('#engine-card [data-action]')) {
      btn.disabled = actionBusy || !actionApplies(btn.dataset.action, engineStatus);
    }
  }
  renderEngineButtons();

  for (const btn of document.querySelectorAll('#engine-card [data-action]')) {
    btn.addEventListener('click', async () => {
      const action = btn.dataset.action;
      if (actionBusy || !actionApplies(action, engineStatus)) return;
      if (btn.dataset.confirm && !window.confirm(btn.dataset.confirm)) return;
      actionBusy = true;
      renderEngineButtons();
      try {
        const r = await api('action', { action });
        result('action-result', `${btn.textContent}: ${r.ok ? 'done' : 'no answer in time'}`, r.ok);
        refreshOverview();
      } catch (e) {
        result('action-result', `${btn.textContent}: ${e.message}`, false);
      } finally {
        actionBusy = false;
        renderEngineButtons();
      }
    });
  }

  $('backtest-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    result('backtest-result', 'Running…', true);
    try {
      const bars = encodeURIComponent($('backtest-bars').value);
      const r = await api(`backtest?bars=${bars}`);
      if (!r) { result('backtest-result', 'The backtest did not finish in time.', false); return; }
      const s = r.summary || r;
      const parts = [];
      for (const k of ['total_trades', 'win_rate', 'net_profit', 'max_drawdown']) {
        if (s[k] !== undefined) parts.push(`${k.replace(/_/g, ' ')} ${s[k]}`);
      }
      result('backtest-result', `Backtest done${parts.length ? ': ' + parts.join(' · ') : ''}`, true);
    } catch (e) {
      result('backtest-result', e.message, false);
    }
  });

  // ---- customers ----

  function editUser(u) {
    $('user-id').value = String(u.id);
    $('user-account').value = u.mt5_account || '';
    $('user-email').value = u.email || '';
    $('user-name').value = u.name || '';
    $('user-notes').value = u.notes || '';
    $('btn-user-save').textContent = 'Save changes';
    $('btn-user-cancel').classList.remove('hidden');
    $('user-account').focus();
  }

  function resetUserForm() {
    $('user-form').reset();
    $('user-id').value = '';
    $('btn-user-save').textContent = 'Add customer';
    $('btn-user-cancel').classList.add('hidden');
  }

  async function userChange(path, body, done) {
    try {
      await api(path, body);
      result('users-result', done, true);
      await loadUsers();
      refreshOverview();
      return true;
    } catch (e) {
      result('users-result', e.message, false);
      return false;
    }
  }

  async function loadUsers() {
    let users;
    try {
      users = (await api('users')).users || [];
    } catch (e) {
      if (e.status !== 401) result('users-result', e.message, false);
      return;
    }
    const tbody = $('customers-table').querySelector('tbody');
    tbody.replaceChildren();
    $('customers-table').dataset.rows = String(users.length);
    if (!users.length) emptyRow(tbody, 8, 'No customers yet');
    for (const u of users) {
      const tr = document.createElement('tr');
      tr.dataset.account = u.mt5_account || '';
      cell(tr, u.id);
      cell(tr, u.mt5_account, 'mono');
      cell(tr, u.name);
      cell(tr, u.email);
      const st = cell(tr, '');
      const b = document.createElement('span');
      badge(b, u.status, u.status === 'active' ? 'good' : 'bad');
      st.replaceChildren(b);
      cell(tr, u.last_seen_at ? u.last_seen_at.replace('T', ' ').replace('+00:00', ' UTC') : '');
      cell(tr, u.notes);
      const actions = cell(tr, '', 'actions');
      actions.replaceChildren();
      const edit = document.createElement('button');
      edit.type = 'button'; edit.className = 'small'; edit.textContent = 'Edit';
      edit.addEventListener('click', () => editUser(u));
      const toggle = document.createElement('button');
      toggle.type = 'button'; toggle.className = 'small';
      toggle.textContent = u.status === 'active' ? 'Disable' : 'Enable';
      toggle.addEventListener('click', () => userChange('users/status',
        { id: u.id, status: u.status === 'active' ? 'disabled' : 'active' }, 'Status changed'));
      const del = document.createElement('button');
      del.type = 'button'; del.className = 'small bad'; del.textContent = 'Delete';
      del.addEventListener('click', () => {
        if (window.confirm(`Delete customer ${u.mt5_account}?`)) userChange('users/delete', { id: u.id }, 'Deleted');
      });
      actions.append(edit, toggle, del);
      tbody.appendChild(tr);
    }
  }

  $('user-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = {
      mt5_account: $('user-account').value,
      email: $('user-email').value,
      name: $('user-name').value,
      notes: $('user-notes').value,
    };
    const id = $('user-id').value;
    const ok = id
      ? await userChange('users/update', { id: Number(id), ...body }, 'Saved')
      : await userChange('users', body, 'Added');
    if (ok) resetUserForm();
  });
  $('btn-user-cancel').addEventListener('click', resetUserForm);
  $('btn-users-refresh').addEventListener('click', loadUsers);

  // ---- settings: one field per value of the settings map, nested maps as groups ----

  function fieldId(path) { return 'cset-' + path.replace(/[^a-z0-9]+/gi, '-'); }

  function addField(container, path, value) {
    const label = document.createElement('label');
    const name = path.split('.').pop().replace(/_/g, ' ');
    let input;
    if (typeof value === 'boolean') {
      label.className = 'check';
      input = document.createElement('input');
      input.type = 'checkbox';
      input.checked = value;
      label.append(input, document.createTextNode(name));
    } else {
      input = document.createElement('input');
      if (SECRET_PATHS.has(path) || value === KEEP) {
        input.type = 'password';
        input.autocomplete = 'off';
        input.dataset.set = String(value === KEEP);
        input.placeholder = value === KEEP ? 'set — leave empty to keep' : 'not set';
        input.value = '';
      } else if (typeof value === 'number') {
        input.type = 'number';
        input.step = 'any';
        input.value = String(value);
      } else if (Array.isArray(value)) {
        input.value = JSON.stringify(value);
      } else {
        input.value = value === null ? '' : String(value);
      }
      label.append(document.createTextNode(name), input);
    }
    input.id = fieldId(path);
    input.dataset.path = path;
    input.dataset.kind = Array.isArray(value) ? 'list' : value === null ? 'null' : typeof value;
    if (value === KEEP) input.dataset.kind = 'secret';
    else if (SECRET_PATHS.has(path)) input.dataset.kind = 'secret';
    container.appendChild(label);
  }

  function renderSettings(map) {
    const fields = $('settings-fields');
    fields.replaceChildren();
    const groups = [];
    for (const [k, v] of Object.entries(map)) {
      if (v && typeof v === 'object' && !Array.isArray(v)) groups.push([k, v]);
      else addField(fields, k, v);
    }
    for (const [k, v] of groups) {
      const h = document.createElement('h3');
      h.textContent = k.replace(/_/g, ' ');
      fields.appendChild(h);
      for (const [k2, v2] of Object.entries(v)) {
        if (v2 && typeof v2 === 'object' && !Array.isArray(v2)) continue;  // deeper maps are left as they are
        addField(fields, `${k}.${k2}`, v2);
      }
    }
  }

  function readSettings() {
    const out = {};
    for (const input of $('settings-fields').querySelectorAll('[data-path]')) {
      const parts = input.dataset.path.split('.');
      let value;
      switch (input.dataset.kind) {
        case 'boolean': value = input.checked; break;
        case 'number': {
          if (input.value.trim() === '' || !Number.isFinite(Number(input.value))) {
            throw new Error(`${input.dataset.path} must be a number`);
          }
          value = Number(input.value);
          break;
        }
        case 'list':
          try { value = JSON.parse(input.value || '[]'); } catch (_) { throw new Error(`${input.dataset.path} must be a JSON list`); }
          break;
        case 'secret': value = input.value === '' ? KEEP : input.value; break;
        case 'null': value = input.value === '' ? null : input.value; break;
        default: value = input.value;
      }
      let node = out;
      for (const p of parts.slice(0, -1)) node = node[p] = node[p] || {};
      node[parts[parts.length - 1]] = value;
    }
    return out;
  }

  async function loadSettings() {
    try {
      const s = await api('settings');
      settingsLoaded = s.config;
      renderSettings(s.config || {});
      const notices = $('settings-notices');
      notices.replaceChildren();
      for (const n of s.notices || []) {
        const li = document.createElement('li');
        li.textContent = n;
        notices.appendChild(li);
      }
      $('settings-form').dataset.loaded = 'true';
    } catch (e) {
      if (e.status !== 401) result('settings-result', e.message, false);
    }
  }

  // Switching to live trading with real money takes a second, deliberate click, as on
  // the dashboard.
  let liveArmTimer = null;
  function disarmSave() {
    clearTimeout(liveArmTimer);
    const btn = $('btn-settings-save');
    btn.dataset.armed = '';
    btn.textContent = 'Save settings';
  }

  $('settings-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!settingsLoaded) return;
    const btn = $('btn-settings-save');
    let config;
    try {
      config = readSettings();
    } catch (e) {
      result('settings-result', e.message, false);
      return;
    }
    const goingLive = settingsLoaded.dry_run !== false && config.dry_run === false;
    if (goingLive && btn.dataset.armed !== '1') {
      btn.dataset.armed = '1';
      btn.textContent = 'Confirm: trade LIVE';
      result('settings-result', 'Dry run is off: the bot will send real orders once started. Click again to confirm.', false);
      clearTimeout(liveArmTimer);
      liveArmTimer = setTimeout(disarmSave, 6000);
      return;
    }
    disarmSave();
    btn.disabled = true;
    try {
      await api('settings', { config });
      result('settings-result', 'Saved', true);
      await loadSettings();
      refreshOverview();
    } catch (e) {
      result('settings-result', e.message, false);
    } finally {
      $('btn-settings-save').disabled = false;
    }
  });

  // ---- trade history and log ----

  async function loadHistory() {
    let rows;
    try {
      rows = (await api('history')).history || [];
    } catch (e) {
      return;
    }
    const tbody = $('history-table').querySelector('tbody');
    tbody.replaceChildren();
    $('history-table').dataset.rows = String(rows.length);
    if (!rows.length) emptyRow(tbody, 8, 'No trades yet');
    for (const t of rows) {
      const tr = document.createElement('tr');
      cell(tr, t.time_close ? String(t.time_close).replace('T', ' ') : 'open');
      cell(tr, t.type);
      cell(tr, t.lot, 'mono');
      cell(tr, t.entry, 'mono');
      cell(tr, t.exit, 'mono');
      cell(tr, typeof t.profit === 'number' ? money(t.profit) : '', 'mono ' + (t.profit > 0 ? 'up' : t.profit < 0 ? 'down' : ''));
      cell(tr, t.reason);
      cell(tr, t.dry_run ? 'yes' : 'no');
      tbody.appendChild(tr);
    }
  }

  async function loadLogs() {
    try {
      const r = await api(`logs?lines=${encodeURIComponent($('log-lines').value)}`);
      const view = $('log-view');
      view.textContent = (r.lines || []).join('\n');
      view.scrollTop = view.scrollHeight;
    } catch (_) { /* shown on the next refresh */ }
  }
  $('btn-logs-refresh').addEventListener('click', loadLogs);
  $('log-lines').addEventListener('change', loadLogs);

  // ---- owner password ----

  $('password-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await api('password', {
        current: $('pw-current').value,
        username: $('pw-username').value,
        new_password: $('pw-new').value,
      });
      $('pw-current').value = '';
      $('pw-new').value = '';
      result('password-result', 'Changed', true);
      const s = await api('session');
      $('who-name').textContent = s.username || 'owner';
    } catch (e) {
      result('password-result', e.message, false);
    }
  });

  window.orvikControl = { refreshOverview, loadUsers };
  start();
})();
