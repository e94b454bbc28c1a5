/* Orvik Bot Trader dashboard: polls the bot's state about once a second and drives it
   through the JSON API. Plain script, no build step; every text from the server goes
   into the page through textContent, never as markup. */
(function () {
  'use strict';

  const POLL_MS = 1000;
  const HISTORY_EVERY_MS = 15000;
  const KEEP = '__KEEP__';
  // Commands wait up to 30 s on the engine; give the request a little longer than that.
  const COMMAND_TIMEOUT_MS = 40000;

  const $ = (sel, root) => (root || document).querySelector(sel);

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = v;
        else if (k === 'dataset') Object.assign(node.dataset, v);
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function setText(sel, text) {
    const node = typeof sel === 'string' ? $(sel) : sel;
    if (node && node.textContent !== text) node.textContent = text;
  }

  // ---------------------------------------------------------------- numbers and times

  const isNum = (x) => typeof x === 'number' && Number.isFinite(x);

  function fmtNum(x, digits) {
    if (!isNum(x)) return '—';
    return x.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  }
  const fmtMoney = (x) => fmtNum(x, 2);
  const fmtSigned = (x) => (isNum(x) && x > 0 ? '+' : '') + fmtMoney(x);
  let priceDigits = 5;
  const fmtPrice = (x) => fmtNum(x, priceDigits);

  function signClass(x) {
    if (!isNum(x) || x === 0) return '';
    return x > 0 ? 'up' : 'down';
  }

  function decimalsOf(x) {
    const s = String(x);
    if (s.includes('e')) return 5;
    const dot = s.indexOf('.');
    return dot < 0 ? 0 : s.length - dot - 1;
  }

  // Times from the API are ISO 8601 without a zone (the terminal's server time, or UTC
  // for the simulated feed) or with one; the chart shows them as they are, so a text
  // without a zone is read as UTC.
  function toUnix(t) {
    if (typeof t !== 'string' || t === '') return null;
    const hasZone = /([zZ]|[+-]\d\d:?\d\d)$/.test(t);
    const ms = Date.parse(hasZone ? t : t + 'Z');
    return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
  }

  const fmtTime = (t) => (typeof t === 'string' && t ? t.replace('T', ' ') : '—');

  function fmtDuration(sec) {
    if (!isNum(sec)) return '—';
    sec = Math.max(0, Math.round(sec));
    const h = Math.floor(sec / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
    if (h) return `${h}h ${String(m).padStart(2, '0')}m`;
    if (m) return `${m}m ${String(s).padStart(2, '0')}s`;
    return `${s}s`;
  }

  const clock = () => new Date().toLocaleTimeString('en-GB', { hour12: false });

  // ---------------------------------------------------------------- errors

  // One banner for every failure the page meets; each source keeps its own line so a
  // recovered state poll clears only its own message.
  const errors = new Map();

  function renderErrors() {
    const banner = $('#error-banner');
    const lines = [...errors.values()];
    setText('#error-text', lines.join('\n'));
    banner.classList.toggle('hidden', lines.length === 0);
    banner.dataset.count = String(lines.length);
  }
  function showError(source, message) {
    errors.set(source, message);
    renderErrors();
  }
  function clearError(source) {
    if (errors.delete(source)) renderErrors();
  }

  function setResult(sel, text, kind) {
    const node = $(sel);
    node.textContent = text;
    node.classList.toggle('ok', kind === 'ok');
    node.classList.toggle('error', kind === 'error');
    node.classList.toggle('warn', kind === 'warn');
  }

  // ---------------------------------------------------------------- API

  class ApiError extends Error {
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
  async function api(path, { method = 'GET', body, timeoutMs = 15000 } = {}) {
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

  // ---------------------------------------------------------------- theme

  function cssVar(name) {
    return getComputedStyle(document.body).getPropertyValue(name).trim();
  }

  function applyTheme(dark) {
    document.body.classList.toggle('light', dark === false);
    charts.restyle();
  }

  // ---------------------------------------------------------------- charts

  const LWC = window.LightweightCharts;

  const COLORS = {
    rsi: '#b388ff',
    emaFast: '#ffb74d',
    emaSlow: '#4fc3f7',
  };

  function chartOptions(extra) {
    const border = cssVar('--border') || '#2a2e3a';
    const base = {
      autoSize: true,
      // Some browsers report the locale "C", which the chart library refuses.
      localization: { locale: 'en-US' },
      layout: {
        background: { type: 'solid', color: cssVar('--panel') || '#161820' },
        textColor: cssVar('--muted') || '#8c93a5',
        fontSize: 11,
      },
      grid: {
        vertLines: { color: border + '66' },
        horzLines: { color: border + '66' },
      },
      rightPriceScale: { borderColor: border, minimumWidth: 76 },
      timeScale: { borderColor: border, timeVisible: true, secondsVisible: false },
      crosshair: { mode: 0 },
    };
    if (!extra) return base;
    for (const [k, v] of Object.entries(extra)) {
      base[k] = (v && typeof v === 'object' && !Array.isArray(v) && base[k]) ? Object.assign({}, base[k], v) : v;
    }
    return base;
  }

  function sameBar(a, b) {
    return a.time === b.time && a.open === b.open && a.high === b.high && a.low === b.low &&
      a.close === b.close && a.value === b.value;
  }

  function sameRun(prev, data, count) {
    for (let i = 0; i < count; i++) {
      if (!sameBar(prev[i], data[i])) return false;
    }
    return true;
  }

  // While only the forming bar moves, just that bar is redrawn; any other change (a new
  // bar, or the simulated feed's whole new history on every tick) replaces the series,
  // which keeps every pane holding exactly the bars of the state so they stay aligned.
  function feedSeries(series, data, memo) {
    const prev = memo.data;
    const n = data.length;
    if (prev && n && prev.length === n) {
      // The same bars, only the forming one moved.
      if (sameRun(prev, data, n - 1) && prev[n - 1].time === data[n - 1].time) {
        if (!sameBar(prev[n - 1], data[n - 1])) series.update(data[n - 1]);
        memo.data = data;
        return false;
      }
    }
    series.setData(data);
    memo.data = data;
    return true;
  }

  const charts = {
    ready: false,
    main: null,
    rsi: null,
    candles: null,
    rsiLine: null,
    emaFast: null,
    emaSlow: null,
    memo: { candles: {}, rsi: {}, emaFast: {}, emaSlow: {} },
    markerKey: '',
    priceLines: [],
    priceLineKey: '',
    levelLines: [],
    levels: [30, 50, 70],
    fitted: false,
    rsiExtra: {
      layout: { attributionLogo: false },
      rightPriceScale: { scaleMargins: { top: 0.06, bottom: 0.06 } },
    },
    equity: null,
    equitySeries: null,

    init() {
      if (!LWC || typeof LWC.createChart !== 'function') {
        showError('chart-lib', 'The chart library is missing (/vendor/lightweight-charts.standalone.production.js): build the project so that it is copied into the web folder.');
        return;
      }
      this.main = LWC.createChart($('#chart'), chartOptions({ timeScale: { visible: false } }));
      // The library's attribution stays on the main chart; the panes below do without.
      this.candles = this.main.addCandlestickSeries({
        upColor: '#26a69a', downColor: '#ef5350', borderVisible: false,
        wickUpColor: '#26a69a', wickDownColor: '#ef5350',
      });
      this.rsi = LWC.createChart($('#rsi-chart'), chartOptions(this.rsiExtra));
      const fixedRange = () => ({ priceRange: { minValue: 0, maxValue: 100 } });
      const line = (color, width) => this.rsi.addLineSeries({
        color, lineWidth: width, priceLineVisible: false, lastValueVisible: true,
        crosshairMarkerVisible: false, autoscaleInfoProvider: fixedRange,
      });
      this.rsiLine = line(COLORS.rsi, 1);
      this.emaFast = line(COLORS.emaFast, 2);
      this.emaSlow = line(COLORS.emaSlow, 2);
      this.drawLevels();

      // The two panes scroll and zoom together.
      let syncing = false;
      const link = (from, to) => from.timeScale().subscribeVisibleLogicalRangeChange((range) => {
        if (syncing || !range) return;
        syncing = true;
        try { to.timeScale().setVisibleLogicalRange(range); } finally { syncing = false; }
      });
      link(this.main, this.rsi);
      link(this.rsi, this.main);
      this.ready = true;
    },

    restyle() {
      if (!this.ready) return;
      this.main.applyOptions(chartOptions({ timeScale: { visible: false } }));
      this.rsi.applyOptions(chartOptions(this.rsiExtra));
      if (this.equity) this.equity.applyOptions(chartOptions({ layout: { attributionLogo: false } }));
      if (this.journal) this.journal.applyOptions(chartOptions({ layout: { attributionLogo: false } }));
    },

    setLevels(levels) {
      if (!Array.isArray(levels)) return;
      const inner = levels.filter((x) => isNum(x) && x > 0 && x < 100);
      this.levels = inner;
      if (this.ready) this.drawLevels();
    },

    drawLevels() {
      for (const l of this.levelLines) this.rsiLine.removePriceLine(l);
      this.levelLines = this.levels.map((lvl) => this.rsiLine.createPriceLine({
        price: lvl,
        color: lvl === 50 ? '#8c93a5' : '#8c93a555',
        lineWidth: 1,
        lineStyle: 2,
        axisLabelVisible: false,
        title: '',
      }));
    },

    update(state) {
      const box = $('#chart');
      const candles = Array.isArray(state.candles) ? state.candles : [];
      const bars = [];
      let lastTime = -Infinity;
      for (const c of candles) {
        const time = toUnix(c.t);
        if (time === null || time <= lastTime) continue;
        if (![c.o, c.h, c.l, c.c].every(isNum)) continue;
        bars.push({ time, open: c.o, high: c.h, low: c.l, close: c.c });
        lastTime = time;
      }
      box.dataset.bars = String(bars.length);
      box.dataset.lastTime = bars.length ? (candles[candles.length - 1].t || '') : '';
      $('#chart-empty').classList.toggle('hidden', bars.length > 0);
      if (bars.length) {
        let d = 0;
        for (const b of bars.slice(-30)) d = Math.max(d, decimalsOf(b.close));
        priceDigits = Math.min(5, Math.max(2, d));
      }
      if (!this.ready) return;
      if (!bars.length) {
        if (this.memo.candles.data && this.memo.candles.data.length) {
          for (const s of [this.candles, this.rsiLine, this.emaFast, this.emaSlow]) s.setData([]);
          this.memo = { candles: {}, rsi: {}, emaFast: {}, emaSlow: {} };
        }
        return;
      }
      const fmt = { type: 'price', precision: priceDigits, minMove: Math.pow(10, -priceDigits) };
      if (this.priceDigits !== priceDigits) {
        this.candles.applyOptions({ priceFormat: fmt });
        this.priceDigits = priceDigits;
      }
      const replaced = feedSeries(this.candles, bars, this.memo.candles);

      // The indicator pane uses the candles' times as its bars, blank where a value is
      // undefined, so both panes have the same bars and scroll as one.
      const byTime = new Map();
      for (const row of Array.isArray(state.indicators) ? state.indicators : []) {
        const time = toUnix(row.t);
        if (time !== null) byTime.set(time, row);
      }
      const seriesOf = (key) => bars.map((b) => {
        const row = byTime.get(b.time);
        return row && isNum(row[key]) ? { time: b.time, value: row[key] } : { time: b.time };
      });
      feedSeries(this.rsiLine, seriesOf('rsi'), this.memo.rsi);
      feedSeries(this.emaFast, seriesOf('ema48'), this.memo.emaFast);
      feedSeries(this.emaSlow, seriesOf('ema50'), this.memo.emaSlow);
      $('#rsi-chart').dataset.points = String(byTime.size);

      if (replaced && !this.fitted) {
        this.main.timeScale().fitContent();
        this.fitted = true;
      }
      this.updateMarkers(state.markers, bars);
      this.updatePositionLines(state.positions);
    },

    // Markers carry the wall-clock time they were made; each sits on the last candle that
    // opened at or before it.
    updateMarkers(markers, bars) {
      const list = Array.isArray(markers) ? markers : [];
      const key = JSON.stringify([list, bars[0].time, bars[bars.length - 1].time]);
      if (key === this.markerKey) return;
      this.markerKey = key;
      const up = cssVar('--up') || '#26a69a', down = cssVar('--down') || '#ef5350';
      const out = [];
      for (const m of list) {
        const t = toUnix(m.time);
        if (t === null || t < bars[0].time) continue;
        let lo = 0, hi = bars.length - 1;
        while (lo < hi) {
          const mid = (lo + hi + 1) >> 1;
          if (bars[mid].time <= t) lo = mid; else hi = mid - 1;
        }
        const time = bars[lo].time;
        const price = isNum(m.price) ? ' ' + fmtPrice(m.price) : '';
        if (m.kind === 'entry' && m.side === 'SELL') {
          out.push({ time, position: 'aboveBar', color: down, shape: 'arrowDown', text: 'SELL' + price });
        } else if (m.kind === 'entry') {
          out.push({ time, position: 'belowBar', color: up, shape: 'arrowUp', text: (m.side || 'BUY') + price });
        } else {
          out.push({ time, position: 'aboveBar', color: '#f0b429', shape: 'circle', text: 'EXIT' + price });
        }
      }
      out.sort((a, b) => a.time - b.time);
      this.candles.setMarkers(out);
      $('#chart').dataset.markers = String(out.length);
    },

    updatePositionLines(positions) {
      const list = Array.isArray(positions) ? positions : [];
      const key = JSON.stringify(list.map((p) => [p.ticket, p.type, p.price_open, p.sl, p.tp]));
      if (key === this.priceLineKey) return;
      this.priceLineKey = key;
      for (const l of this.priceLines) this.candles.removePriceLine(l);
      // Entry, stop loss and take profit of each open position; a level of 0 is not set.
      const lines = [];
      for (const p of list) {
        if (isNum(p.price_open)) {
          lines.push({ price: p.price_open, color: p.type === 'SELL' ? '#ef5350' : '#26a69a', lineStyle: 1,
            title: `#${p.ticket} ${p.type || ''}`.trim(), kind: 'open' });
        }
        if (isNum(p.sl) && p.sl > 0) lines.push({ price: p.sl, color: '#ef5350', lineStyle: 2, title: `SL #${p.ticket}`, kind: 'sl' });
        if (isNum(p.tp) && p.tp > 0) lines.push({ price: p.tp, color: '#26a69a', lineStyle: 2, title: `TP #${p.ticket}`, kind: 'tp' });
      }
      this.priceLines = lines.map((l) => this.candles.createPriceLine({
        price: l.price, color: l.color, lineWidth: 1, lineStyle: l.lineStyle, axisLabelVisible: true, title: l.title,
      }));
      $('#chart').dataset.priceLines = lines.map((l) => `${l.kind}:${l.price}`).join(' ');
    },

    // The running total of the journal's closed trades over the time they closed; trades
    // that close within the same second share one point.
    showJournalEquity(curve) {
      const box = $('#history-equity');
      const points = [];
      let total = 0;
      for (const c of curve) {
        if (c.t === null) continue;
        total = Math.round((total + c.profit) * 100) / 100;
        if (points.length && points[points.length - 1].time >= c.t) points[points.length - 1].value = total;
        else points.push({ time: c.t, value: total });
      }
      box.dataset.points = String(points.length);
      box.classList.toggle('hidden', points.length === 0);
      if (!LWC || !points.length) return;
      if (!this.journal) {
        this.journal = LWC.createChart(box, chartOptions({ layout: { attributionLogo: false } }));
        this.journalSeries = this.journal.addBaselineSeries({
          baseValue: { type: 'price', price: 0 }, lineWidth: 2, priceLineVisible: false,
        });
      }
      this.journalSeries.setData(points);
      this.journal.timeScale().fitContent();
    },

    showEquity(points, trades) {
      const box = $('#equity-chart');
      box.classList.remove('hidden');
      box.dataset.points = String(points.length);
      if (!LWC) return;
      if (!this.equity) {
        const label = (t) => `#${t}`;
        this.equity = LWC.createChart(box, chartOptions({
          layout: { attributionLogo: false },
          localization: { locale: 'en-US', timeFormatter: label },
          timeScale: { tickMarkFormatter: label, timeVisible: false },
        }));
        this.equitySeries = this.equity.addBaselineSeries({
          baseValue: { type: 'price', price: 0 },
          lineWidth: 2,
          priceLineVisible: false,
        });
      }
      // The x axis counts trades: point n is the equity after the n-th replayed trade.
      this.equitySeries.setData(points.map((v, i) => ({ time: i, value: v })));
      // Each replayed trade marks the point it ends on: its side, coloured by its result.
      const up = cssVar('--up') || '#26a69a', down = cssVar('--down') || '#ef5350';
      const marks = (trades || []).map((t, i) => ({
        time: i + 1,
        position: t.side === 'SELL' ? 'aboveBar' : 'belowBar',
        shape: t.side === 'SELL' ? 'arrowDown' : 'arrowUp',
        color: isNum(t.profit) && t.profit < 0 ? down : up,
        text: t.side || '',
      }));
      this.equitySeries.setMarkers(marks);
      box.dataset.markers = String(marks.length);
      this.equity.timeScale().fitContent();
    },
  };

  // ---------------------------------------------------------------- state

  let lastState = null;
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

  function renderButtons(s) {
    if (settling && (Date.now() > settling.until || !actionApplies(settling.action, s))) settling = null;
    const hold = actionBusy || settling !== null;
    const controls = $('#controls');
    controls.dataset.settled = String(!hold);
    for (const btn of document.querySelectorAll('.control-buttons [data-action]')) {
      btn.disabled = hold || !actionApplies(btn.dataset.action, s);
    }
  }

  function renderState(s) {
    lastState = s;
    setText('#last-update', clock());
    renderStatus(s || {});
    if (!s || s.ok !== true) {
      setText('#chart-caption', '— waiting for the engine’s first tick');
      return;
    }
    setText('#chart-caption', '');

    const mode = s.mode === 'LIVE' ? 'LIVE' : 'DRY RUN';
    const modeBadge = $('#mode');
    setText(modeBadge, mode);
    modeBadge.dataset.mode = mode;
    modeBadge.className = 'badge ' + (mode === 'LIVE' ? 'bad' : 'info');

    const conn = $('#connected');
    setText(conn, s.connected ? 'Connected' : 'Disconnected');
    conn.dataset.connected = String(!!s.connected);
    conn.className = 'badge ' + (s.connected ? 'good' : 'bad');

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
    setText(halted, s.halted ? 'Halted for today' : 'Trading allowed');
    halted.dataset.halted = String(!!s.halted);
    halted.className = 'badge ' + (s.halted ? 'bad' : 'good');
    // A journal write that keeps failing outranks the risk note: trades are kept only in memory.
    const pending = isNum(s.journal_pending) ? s.journal_pending : 0;
    setText('#risk-reason', pending > 0 ? 'Journal write failing — ' + pending + ' record(s) waiting in memory'
                                        : (s.risk_reason ? String(s.risk_reason) : '—'));

    renderPositions(Array.isArray(s.positions) ? s.positions : [], mode === 'LIVE');
    renderLog(Array.isArray(s.logs) ? s.logs : []);
    charts.update(s);

    // A changed trade count or marker list means the history has new rows.
    const tradeKey = JSON.stringify([s.trades_today, Array.isArray(s.markers) ? s.markers.length : 0,
      Array.isArray(s.markers) && s.markers.length ? s.markers[s.markers.length - 1] : null]);
    if (lastTradeKey && tradeKey !== lastTradeKey) loadHistory();
    lastTradeKey = tradeKey;
  }

  // Rows are kept per ticket and updated in place, so a close button is never swapped
  // out under the trader's finger by the next refresh.
  function renderPositions(positions, live) {
    const tbody = $('#positions-table tbody');
    setText('#positions-count', positions.length ? `(${positions.length})` : '');
    const empty = tbody.querySelector('.empty-row');
    if (!positions.length) {
      for (const tr of [...tbody.querySelectorAll('tr[data-ticket]')]) tr.remove();
      if (!empty) tbody.append(el('tr', { class: 'empty-row' }, el('td', { colspan: 9, text: 'No open positions' })));
      return;
    }
    if (empty) empty.remove();
    const seen = new Set();
    positions.forEach((p, idx) => {
      const ticket = String(p.ticket);
      seen.add(ticket);
      let tr = tbody.querySelector(`tr[data-ticket="${CSS.escape(ticket)}"]`);
      if (!tr) {
        const btn = el('button', { type: 'button', class: 'small bad close-position', dataset: { ticket }, text: 'Close' });
        btn.addEventListener('click', () => runAction(btn, { action: 'close_position', ticket: Number(p.ticket) }, `Close #${ticket}`));
        tr = el('tr', { dataset: { ticket } },
          el('td', { class: 'left mono', text: '#' + ticket }),
          el('td', { class: 'left' }), el('td', { class: 'mono' }), el('td', { class: 'mono' }),
          el('td', { class: 'mono' }), el('td', { class: 'mono' }), el('td', { class: 'mono' }),
          el('td', { class: 'left mono' }), el('td', null, btn));
      }
      if (tbody.children[idx] !== tr) tbody.insertBefore(tr, tbody.children[idx] || null);
      const cells = tr.children;
      // Closing a live position takes a second, deliberate click; a paper one closes at once.
      const closeBtn = cells[8].firstChild;
      if (live) closeBtn.dataset.confirm = 'Confirm close';
      else if (closeBtn.dataset.armed !== '1') delete closeBtn.dataset.confirm;
      setText(cells[1], p.type || '—');
      cells[1].className = 'left ' + (p.type === 'BUY' ? 'up' : p.type === 'SELL' ? 'down' : '');
      setText(cells[2], fmtNum(p.volume, 2));
      setText(cells[3], fmtPrice(p.price_open));
      setText(cells[4], isNum(p.sl) && p.sl !== 0 ? fmtPrice(p.sl) : '—');
      setText(cells[5], isNum(p.tp) && p.tp !== 0 ? fmtPrice(p.tp) : '—');
      setText(cells[6], fmtSigned(p.profit));
      cells[6].className = 'mono ' + signClass(p.profit);
      setText(cells[7], fmtTime(p.time));
    });
    for (const tr of [...tbody.querySelectorAll('tr[data-ticket]')]) {
      if (!seen.has(tr.dataset.ticket)) tr.remove();
    }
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
      if (/\b(fail|failed|error|refus|cannot|blocked|halt)/i.test(text)) cls += ' err';
      else if (/\b(opened|closed ticket|started)\b/i.test(text)) cls += ' good';
      return el('div', { class: cls, text });
    }));
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  let pollTimer = null;
  let polling = false;

  async function poll() {
    clearTimeout(pollTimer);
    if (polling) return;
    polling = true;
    try {
      const s = await api('/api/state', { timeoutMs: 8000 });
      renderState(s && typeof s === 'object' ? s : null);
      clearError('state');
    } catch (e) {
      showError('state', `Lost contact with the bot: ${e.message}. Retrying…`);
    } finally {
      polling = false;
      pollTimer = setTimeout(poll, POLL_MS);
    }
  }

  // ---------------------------------------------------------------- actions

  const ACTION_LABELS = {
    start: 'Start', stop: 'Stop', pause: 'Pause', resume: 'Resume',
    close_all: 'Close all', reset_limits: 'Reset limits',
  };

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

  async function runAction(btn, body, label) {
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
  }

  // ---------------------------------------------------------------- backtest

  async function runBacktest(ev) {
    ev.preventDefault();
    const input = $('#backtest-bars');
    const raw = input.value.trim();
    const bars = Number(raw);
    if (raw === '' || !Number.isInteger(bars) || bars < 100 || bars > 5000) {
      hideBacktest();
      setResult('#backtest-result', 'Bars must be a whole number from 100 to 5000.', 'error');
      return;
    }
    const btn = $('#btn-backtest');
    btn.disabled = true;
    setResult('#backtest-result', `Replaying ${bars} bars…`, null);
    try {
      const res = await api(`/api/backtest?bars=${encodeURIComponent(String(bars))}`, { timeoutMs: COMMAND_TIMEOUT_MS + 5000 });
      if (res === null) {
        hideBacktest();
        setResult('#backtest-result', 'The backtest did not finish within 30 s.', 'error');
        return;
      }
      if (!res || typeof res !== 'object') throw new ApiError('unexpected answer to the backtest');
      renderBacktest(res);
      const n = Array.isArray(res.trades) ? res.trades.length : 0;
      setResult('#backtest-result', `${clock()}  Backtest done: ${n} trade${n === 1 ? '' : 's'}.`, 'ok');
      clearError('backtest');
    } catch (e) {
      hideBacktest();
      setResult('#backtest-result', `Backtest failed: ${e.message}`, 'error');
      showError('backtest', `Backtest failed: ${e.message}`);
    } finally {
      btn.disabled = false;
    }
  }

  // A failed run must not leave the previous run's figures looking like its answer.
  function hideBacktest() {
    for (const sel of ['#backtest-summary', '#backtest-table', '#equity-chart']) $(sel).classList.add('hidden');
  }

  function renderBacktest(res) {
    const trades = Array.isArray(res.trades) ? res.trades : [];
    $('#backtest-summary').classList.remove('hidden');
    setText('#bt-signals', isNum(res.signals) ? String(res.signals) : '—');
    setText('#bt-trades', String(trades.length));
    setText('#bt-win-rate', fmtNum(res.win_rate, 1) + '%');
    setText('#bt-net-profit', fmtSigned(res.net_profit));
    $('#bt-net-profit').className = 'tile-value mono ' + signClass(res.net_profit);

    const table = $('#backtest-table');
    table.classList.remove('hidden');
    $('#equity-chart').classList.remove('hidden');
    table.dataset.trades = String(trades.length);
    const tbody = table.querySelector('tbody');
    let equity = 0;
    const curve = [0];
    const rows = trades.map((t, i) => {
      // The server's running total is summed before rounding, so it ends on the net profit.
      if (isNum(t.equity)) equity = t.equity;
      else equity = Math.round((equity + (isNum(t.profit) ? t.profit : 0)) * 100) / 100;
      curve.push(equity);
      return el('tr', null,
        el('td', { class: 'mono', text: String(i + 1) }),
        el('td', { class: 'left ' + (t.side === 'BUY' ? 'up' : t.side === 'SELL' ? 'down' : ''), text: t.side || '—' }),
        el('td', { class: 'left mono', text: fmtTime(t.time) }),
        el('td', { class: 'mono', text: fmtNum(t.entry, 5) }),
        el('td', { class: 'mono', text: fmtNum(t.exit, 5) }),
        el('td', { class: 'mono ' + signClass(t.profit), text: fmtSigned(t.profit) }),
        el('td', { class: 'mono ' + signClass(equity), text: fmtSigned(equity) }));
    });
    if (!rows.length) {
      rows.push(el('tr', { class: 'empty-row' }, el('td', { colspan: 7, text: 'No completed trades in this replay' })));
    }
    tbody.replaceChildren(...rows);
    charts.showEquity(curve, trades);
  }

  // ---------------------------------------------------------------- history

  let historyBusy = false;
  let historyAgain = false;

  async function loadHistory() {
    if (historyBusy) { historyAgain = true; return; }
    historyBusy = true;
    try {
      const rows = await api('/api/history');
      if (!Array.isArray(rows)) throw new ApiError('the history is not a list');
      renderHistory(rows);
      setResult('#history-result', '', null);
      clearError('history');
    } catch (e) {
      setResult('#history-result', `Could not load the trade history: ${e.message}`, 'error');
      showError('history', `Trade history: ${e.message}`);
    } finally {
      historyBusy = false;
      if (historyAgain) { historyAgain = false; loadHistory(); }
    }
  }

  // Figures of the journal's closed trades, in the order they closed: profit factor is
  // gross profit over gross loss, maximum drawdown the deepest fall of the running total
  // from its highest point so far (the start counts as 0).
  function historyStats(rows) {
    const closed = rows.filter((r) => r.time_close && isNum(r.profit))
      .sort((a, b) => String(a.time_close).localeCompare(String(b.time_close)));
    let gain = 0, loss = 0, wins = 0, total = 0, peak = 0, drawdown = 0;
    const days = new Map();
    for (const r of closed) {
      if (r.profit > 0) { gain += r.profit; wins++; } else loss -= r.profit;
      total += r.profit;
      peak = Math.max(peak, total);
      drawdown = Math.max(drawdown, peak - total);
      const day = String(r.time_close).slice(0, 10);
      days.set(day, (days.get(day) || 0) + r.profit);
    }
    return {
      trades: closed.length,
      winRate: closed.length ? (wins * 100) / closed.length : null,
      profitFactor: loss > 0 ? gain / loss : null,
      net: Math.round(total * 100) / 100,
      maxDrawdown: Math.round(drawdown * 100) / 100,
      days: [...days].map(([day, p]) => [day, Math.round(p * 100) / 100]),
      curve: closed.map((r) => ({ t: toUnix(r.time_close), profit: r.profit })),
    };
  }

  function renderHistoryStats(rows) {
    const st = historyStats(rows);
    setText('#hist-trades', String(st.trades));
    setText('#hist-win-rate', st.winRate === null ? '—' : fmtNum(st.winRate, 1) + '%');
    setText('#hist-profit-factor', st.profitFactor !== null ? fmtNum(st.profitFactor, 2) : (st.trades && st.net > 0 ? 'no losses' : '—'));
    setText('#hist-drawdown', st.trades ? fmtNum(st.maxDrawdown > 0 ? -st.maxDrawdown : 0, 2) : '—');
    setText('#hist-net', fmtSigned(st.net));
    $('#hist-net').className = 'tile-value mono ' + signClass(st.net);
    charts.showJournalEquity(st.curve);
    $('#history-days').replaceChildren(...st.days.slice(-14).reverse().map(([day, p]) =>
      el('li', null, el('span', { class: 'mono', text: day }), ' ', el('span', { class: 'mono ' + signClass(p), text: fmtSigned(p) }))));
  }

  function renderHistory(rows) {
    renderHistoryStats(rows);
    const table = $('#history-table');
    table.dataset.rows = String(rows.length);
    setText('#history-count', rows.length ? `(${rows.length})` : '');
    const tbody = table.querySelector('tbody');
    if (!rows.length) {
      tbody.replaceChildren(el('tr', { class: 'empty-row' }, el('td', { colspan: 13, text: 'No trades yet' })));
      return;
    }
    tbody.replaceChildren(...rows.map((r) => {
      const open = r.time_close === null || r.time_close === undefined || r.time_close === '';
      return el('tr', { dataset: { id: r.id, ticket: r.ticket } },
        el('td', { class: 'left mono', text: r.ticket !== null && r.ticket !== undefined ? '#' + r.ticket : '—' }),
        el('td', { class: 'left mono', text: fmtTime(r.time_open) }),
        el('td', { class: 'left mono', text: open ? 'open' : fmtTime(r.time_close) }),
        el('td', { class: 'left ' + (r.type === 'BUY' ? 'up' : r.type === 'SELL' ? 'down' : ''), text: r.type || '—' }),
        el('td', { class: 'mono', text: fmtNum(r.lot, 2) }),
        el('td', { class: 'mono', text: fmtPrice(r.entry) }),
        el('td', { class: 'mono', text: isNum(r.exit) ? fmtPrice(r.exit) : '—' }),
        el('td', { class: 'mono ' + signClass(r.profit), text: isNum(r.profit) ? fmtSigned(r.profit) : '—' }),
        el('td', { class: 'mono', text: fmtDuration(r.duration) }),
        el('td', { class: 'mono', text: isNum(r.confidence) ? fmtNum(r.confidence, 0) + '%' : '—' }),
        el('td', { class: 'wrap', text: r.signal ? String(r.signal) : '—' }),
        el('td', { class: 'wrap', text: r.reason ? String(r.reason) : (open ? '' : '—') }),
        el('td', { class: 'left', text: r.dry_run ? 'Paper' : 'Live' }));
    }));
  }

  // The export goes through fetch so that a failed export shows its reason instead of
  // leaving the browser on a page of JSON.
  async function exportCsv(ev) {
    ev.preventDefault();
    const link = $('#export-link');
    setResult('#history-result', 'Preparing the CSV…', null);
    try {
      const ctrl = new AbortController();
      const timer = setTimeout(() => ctrl.abort(), 30000);
      let res;
      try {
        res = await fetch(link.getAttribute('href'), { cache: 'no-store', signal: ctrl.signal });
      } finally {
        clearTimeout(timer);
      }
      if (!res.ok) {
        const text = await res.text();
        let msg = `HTTP ${res.status}`;
        try { const j = JSON.parse(text); if (j && j.error) msg = j.error; } catch (_) { /* keep the status */ }
        throw new Error(msg);
      }
      const blob = await res.blob();
      const url = URL.createObjectURL(blob);
      const a = el('a', { href: url, download: 'orvik_trades.csv' });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      setResult('#history-result', `${clock()}  CSV exported.`, 'ok');
      clearError('export');
    } catch (e) {
      const msg = e && e.name === 'AbortError' ? 'no answer within 30 s' : (e && e.message) || String(e);
      setResult('#history-result', `CSV export failed: ${msg}`, 'error');
      showError('export', `CSV export failed: ${msg}`);
    }
  }

  // ---------------------------------------------------------------- settings

  const SECRETS = {
    'mt5.password': { remember: 'mt5.remember_password', env: 'ORVIK_MT5_PASSWORD' },
    'telegram.bot_token': { remember: 'telegram.remember_token', env: 'ORVIK_TELEGRAM_BOT_TOKEN' },
    'mt5_bridge.token': { env: 'ORVIK_BRIDGE_TOKEN', readOnly: true },
  };
  const INTEGER_KEYS = new Set([
    'magic_number', 'slippage', 'cooldown_candles', 'max_trades_per_day', 'candle_count',
    'poll_interval_ms', 'indicators.rsi_period', 'indicators.ema_fast', 'indicators.ema_slow', 'mt5.login',
  ]);
  const TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1'];
  const LABELS = {
    symbol: 'Symbol', timeframe: 'Timeframe', lot_size: 'Lot size', risk_percent: 'Risk per trade (%)',
    use_risk_sizing: 'Size from risk (%)', stop_loss_points: 'Stop loss (points)',
    take_profit_points: 'Take profit (points)', magic_number: 'Magic number', comment: 'Order comment',
    slippage: 'Slippage (points)', spread_limit: 'Spread limit (points)', cooldown_candles: 'Cooldown (candles)',
    max_trades_per_day: 'Max trades per day', daily_profit_target: 'Daily profit target',
    daily_loss_limit: 'Daily loss limit', session_start: 'Session start (HH:MM)', session_end: 'Session end (HH:MM)',
    close_on_reverse: 'Close on reverse signal', dry_run: 'Dry run (paper trading)',
    enable_notifications: 'Notifications', dark_mode: 'Dark mode', candle_count: 'Candles per tick',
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

  let settingsLoaded = null;  // the config map as last read, for shapes and kept secrets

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

  function buildFields(container, map, prefix) {
    for (const [key, value] of Object.entries(map)) {
      const path = prefix ? `${prefix}.${key}` : key;
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        const fs = el('fieldset', { dataset: { group: path } }, el('legend', { text: labelOf(path) }));
        buildFields(fs, value, path);
        container.append(fs);
      } else {
        container.append(buildField(path, value));
      }
    }
  }

  function renderSettings(payload) {
    const config = payload && payload.config && typeof payload.config === 'object' ? payload.config : null;
    if (!config) throw new ApiError('the settings answer has no config');
    settingsLoaded = config;
    const box = $('#settings-fields');
    box.replaceChildren();
    buildFields(box, config, '');
    $('#settings-form').dataset.loaded = 'true';

    const notices = Array.isArray(payload.notices) ? payload.notices : [];
    const list = $('#settings-notices');
    list.replaceChildren(...notices.map((n) => el('li', { text: String(n) })));
    list.classList.toggle('hidden', notices.length === 0);

    if (typeof config.dark_mode === 'boolean') applyTheme(config.dark_mode);
    if (config.indicators && Array.isArray(config.indicators.rsi_levels)) charts.setLevels(config.indicators.rsi_levels);
  }

  async function loadSettings() {
    try {
      renderSettings(await api('/api/settings'));
      clearError('settings-load');
      return true;
    } catch (e) {
      setResult('#settings-result', `Could not load the settings: ${e.message}`, 'error');
      showError('settings-load', `Settings: ${e.message}`);
      return false;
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

  // Reads the form back into a settings map shaped like the one loaded. Throws a
  // readable message naming the field when a value cannot be used.
  function collectSettings() {
    const out = {};
    for (const field of document.querySelectorAll('#settings-fields .field')) {
      const path = field.dataset.path;
      const kind = field.dataset.kind;
      const label = labelOf(path);
      const input = field.querySelector('input:not([data-secret-clear]), select');
      if (kind === 'secret') {
        const original = getIn(settingsLoaded, path);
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

  let liveArmTimer = null;

  async function saveSettings(ev) {
    ev.preventDefault();
    if (!settingsLoaded) {
      setResult('#settings-result', 'The settings are not loaded yet.', 'error');
      return;
    }
    let config;
    try {
      config = collectSettings();
    } catch (e) {
      setResult('#settings-result', e.message, 'error');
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
      let note = 'Saved. The bot was rebuilt from the new settings and is idle until started.';
      let kind = 'ok';
      if (config.dry_run === false && isNum(config.stop_loss_points) && config.stop_loss_points <= 0) {
        note += ' Live trading needs a stop loss above 0 points, so the bot stays in dry run.';
        kind = 'warn';
      }
      await loadSettings();
      setResult('#settings-result', `${clock()}  ${note}`, kind);
      clearError('settings');
      poll();
    } catch (e) {
      setResult('#settings-result', `Save failed: ${e.message}`, 'error');
      showError('settings', `Settings save failed: ${e.message}`);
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

  // ---------------------------------------------------------------- start

  function start() {
    charts.init();
    for (const btn of document.querySelectorAll('.control-buttons [data-action]')) {
      const action = btn.dataset.action;
      btn.addEventListener('click', () => runAction(btn, { action }, ACTION_LABELS[action] || action));
    }
    $('#error-dismiss').addEventListener('click', () => {
      // A lost connection shows again on the next failed poll.
      errors.clear();
      renderErrors();
    });
    $('#backtest-form').addEventListener('submit', runBacktest);
    $('#settings-form').addEventListener('submit', saveSettings);
    $('#btn-settings-reload').addEventListener('click', async () => {
      if (await loadSettings()) setResult('#settings-result', `${clock()}  Settings reloaded.`, 'ok');
    });
    $('#btn-history-refresh').addEventListener('click', loadHistory);
    $('#export-link').addEventListener('click', exportCsv);

    poll();
    loadSettings();
    loadHistory();
    setInterval(loadHistory, HISTORY_EVERY_MS);
  }

  // Exposed for the browser tests and for poking at the page from the console.
  window.orvikDashboard = {
    api, poll, loadHistory, loadSettings,
    get state() { return lastState; },
    // The bars the candle chart holds right now.
    chartBars: () => (charts.candles ? charts.candles.data() : []),
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
