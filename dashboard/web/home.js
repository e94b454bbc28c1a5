/* Home page: one look at the bot's state, refreshed every few seconds. */
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  function show(id, text, cls) {
    const node = $(id);
    node.textContent = text;
    if (cls !== undefined) node.className = 'badge ' + cls;
  }

  async function refresh() {
    try {
      const res = await fetch('/api/state', { cache: 'no-store', headers: { Accept: 'application/json' } });
      let s = null;
      try { s = await res.json(); } catch (_) { /* handled below */ }
      if (!res.ok || !s || typeof s !== 'object') {
        throw new Error((s && s.error) || `HTTP ${res.status}`);
      }
      const status = s.status || 'IDLE';
      show('home-state', status, { RUNNING: 'good', PAUSED: 'warn', STOPPED: 'bad' }[status] || '');
      if (s.ok === true) {
        show('home-mode', s.mode || '—', s.mode === 'LIVE' ? 'bad' : 'info');
        $('home-symbol').textContent = s.symbol || '—';
        const p = typeof s.day_profit === 'number' ? s.day_profit : 0;
        $('home-day-profit').textContent = (p > 0 ? '+' : '') +
          p.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
      } else {
        show('home-mode', 'starting…', '');
      }
      $('home-error').classList.add('hidden');
    } catch (e) {
      const err = $('home-error');
      err.textContent = `Cannot read the bot's state: ${e.message}`;
      err.classList.remove('hidden');
    }
  }

  refresh();
  setInterval(refresh, 5000);
})();
