// The bot's JSON API as the dashboard calls it: /api/state, /api/settings, /api/action,
// /api/history and /api/backtest all go through api().

// Commands wait up to 30 s on the engine; give the request a little longer than that.
export const COMMAND_TIMEOUT_MS = 40000;

export class ApiError extends Error {
  constructor(message, status, payload) {
    super(message);
    this.status = status;
    this.payload = payload;
  }
}

function plainText(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  return (doc.body ? doc.body.textContent : html).replace(/\s+/g, ' ').trim();
}

// Every POST carries a JSON object with the JSON content type (the server refuses
// anything else). Failures come back as ApiError with a text a person can read.
export async function api(path, { method = 'GET', body, timeoutMs = 15000 } = {}) {
  const opts = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
  if (method === 'POST') {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body && typeof body === 'object' ? body : {});
  }
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  opts.signal = ctrl.signal;
  let res, text;
  try {
    res = await fetch(path, opts);
    text = await res.text();
  } catch (e) {
    if (e && e.name === 'AbortError') {
      throw new ApiError(`no answer from the bot within ${Math.round(timeoutMs / 1000)} s`, 0);
    }
    throw new ApiError(`cannot reach the bot (${e && e.message ? e.message : e})`, 0);
  } finally {
    clearTimeout(timer);
  }
  let data, parsed = false;
  try {
    data = JSON.parse(text);
    parsed = true;
  } catch (_) { /* not JSON: handled below */ }
  if (!res.ok) {
    let msg;
    if (parsed && data && typeof data === 'object' && typeof data.error === 'string' && data.error) {
      msg = data.error;
    } else {
      msg = `HTTP ${res.status}${res.statusText ? ' ' + res.statusText : ''}`;
      const extra = parsed ? '' : plainText(text || '').slice(0, 200);
      if (extra) msg += ` — ${extra}`;
    }
    throw new ApiError(msg, res.status, data);
  }
  if (!parsed) throw new ApiError(`the answer to ${path} is not JSON`, res.status);
  return data;
}
