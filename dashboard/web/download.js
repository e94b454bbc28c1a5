/* Download page: fills in the archive's version, size and checksum. */
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  function note(text, cls) {
    const n = $('download-note');
    n.textContent = text;
    n.className = 'result' + (cls ? ' ' + cls : '');
  }

  async function load() {
    let info = null;
    let res;
    try {
      res = await fetch('/api/download/info', { cache: 'no-store', headers: { Accept: 'application/json' } });
      try { info = await res.json(); } catch (_) { /* handled below */ }
    } catch (e) {
      note(`Cannot reach the server: ${e.message}`, 'error');
      return;
    }
    if (info && typeof info === 'object') {
      if (info.file) $('dl-file').textContent = info.file;
      if (info.version) $('dl-version').textContent = info.version;
    }
    if (res.ok && info && info.ok === true) {
      $('dl-size').textContent = info.size_human || String(info.size_bytes);
      $('dl-sha256').textContent = info.sha256 || 'not available';
      note(`Version ${info.version} · ${info.size_human}`, 'ok');
      return;
    }
    const button = $('download-button');
    button.setAttribute('aria-disabled', 'true');
    button.classList.remove('primary');
    button.addEventListener('click', (e) => e.preventDefault());
    if (res.status === 404) {
      note('The archive is not available on this server right now. Please try again later.', 'error');
    } else {
      note(`The download information could not be read: ${(info && info.error) || 'HTTP ' + res.status}`, 'error');
    }
  }

  load();
})();
