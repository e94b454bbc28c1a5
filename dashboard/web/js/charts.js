// The candle chart with its indicator pane, the markers and position lines on it, and the
// equity curves of the backtest and of the trade journal.
import { LWC, COLORS, chartOptions, feedSeries } from './chart_setup.js';
import { $, cssVar } from './dom.js';
import { showError } from './errors.js';
import { isNum, decimalsOf, toUnix, fmtPrice, priceDigits, setPriceDigits } from './format.js';

export const charts = {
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
      setPriceDigits(Math.min(5, Math.max(2, d)));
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
