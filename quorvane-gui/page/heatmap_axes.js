'use strict';

// The heatmap's axes: where a price is drawn, and the scales that say where. Beside the ladder
// the price axis is the ladder itself: each ladder level's band of rows holds, at the same
// height, a lane for its ask price (the band's upper half) and one for its bid price (its lower
// half), so that a size is read straight across from the price it rests at, and the lanes move
// with the ladder's rows. Above the ladder the heatmap keeps a price grid of its own
// (heatmap.js), labelled down its left edge. Time runs along the bottom in either place, in the
// window's zone.
(function (Q) {
  const { fmtPrice, clock, isNum } = Q;
  const { FINE, fineTick } = Q.heatStore;

  // ---- the ladder's rows as lanes ----

  const exchangeCount = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges.length : 0);

  // The lanes of the levels the ladder draws (bids and asks as it renders them), from its first
  // row at `top` (CSS pixels from the canvas's top, negative when scrolled), a ladder row `rowCss`
  // high, in the canvas's pixels (`dpr` of them a CSS pixel, each edge rounded on its own so that
  // a deep ladder does not drift from the rows); levels past `height` canvas pixels get none.
  // Each lane: [y0, y1) and its price's tick; a level that lacks a side leaves that lane without
  // one (NaN). `key` tells two layouts apart.
  function ladderLanes(bids, asks, top, rowCss, height, dpr) {
    const y0 = [];
    const y1 = [];
    const ticks = [];
    const bands = [];
    const levels = Math.max(bids.length, asks.length);
    const px = (css) => Math.round(css * dpr);
    let rowsAbove = 0;
    for (let i = 0; i < levels; i++) {
      const rows = Math.max(exchangeCount(bids[i]), exchangeCount(asks[i]), 1);
      const from = top + rowsAbove * rowCss;
      const a = px(from);
      if (a >= height) break;
      const b = px(from + rows * rowCss);
      const mid = px(from + (rows * rowCss) / 2);
      rowsAbove += rows;
      if (b <= 0) continue;
      bands.push(a);
      for (const [level, lo, hi] of [[asks[i], a, mid], [bids[i], mid, b]]) {
        y0.push(lo);
        y1.push(hi);
        ticks.push(level ? fineTick(level.price) : NaN);
      }
    }
    const index = new Map();
    ticks.forEach((tick, i) => {
      if (!Number.isFinite(tick)) return;
      const at = index.get(tick);
      if (at) at.push(i);
      else index.set(tick, [i]);
    });
    return {
      n: ticks.length,
      y0: Int32Array.from(y0),
      y1: Int32Array.from(y1),
      ticks: Float64Array.from(ticks),
      bands: Int32Array.from(bands),
      index,
      key: y0.join(',') + '|' + ticks.join(','),
    };
  }

  // The lane a canvas row lies in, or -1.
  function laneAt(lanes, y) {
    for (let i = 0; i < lanes.n; i++) if (y >= lanes.y0[i] && y < lanes.y1[i]) return i;
    return -1;
  }

  // ---- labels ----

  // Text boxes kept in a layer over the canvas, reused from one placing to the next.
  function labelLayer(layer, className) {
    const pool = [];
    return function place(items) {
      while (pool.length < items.length) {
        const el = document.createElement('span');
        el.className = className;
        layer.appendChild(el);
        pool.push(el);
      }
      pool.forEach((el, i) => {
        const item = items[i];
        el.hidden = !item;
        if (!item) return;
        if (el.textContent !== item.text) el.textContent = item.text;
        const pos = item.pos + 'px';
        if (item.axis === 'x' ? el.style.left !== pos : el.style.top !== pos) {
          if (item.axis === 'x') el.style.left = pos;
          else el.style.top = pos;
        }
      });
    };
  }

  // The time scale's steps: the smallest that leaves MIN_TIME_GAP_PX between two labels.
  const TIME_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  const MIN_TIME_GAP_PX = 72;
  const EDGE_PX = 28;

  // Times on whole steps from the oldest to the newest shown, at their place across the panel
  // (CSS pixels): x(t) gives it. Those too near an edge to be read whole are left out.
  function timeLabels(oldestMs, newestMs, x, widthPx) {
    const span = newestMs - oldestMs;
    if (!(span > 0) || !(widthPx > 0)) return [];
    const msPerPx = span / widthPx;
    const stepS = TIME_STEPS_S.find((s) => (s * 1000) / msPerPx >= MIN_TIME_GAP_PX) || TIME_STEPS_S.at(-1);
    const step = stepS * 1000;
    const out = [];
    for (let t = Math.ceil(oldestMs / step) * step; t <= newestMs; t += step) {
      const pos = x(t);
      if (pos < EDGE_PX || pos > widthPx - EDGE_PX) continue;
      const text = clock(t);
      out.push({ axis: 'x', pos: Math.round(pos), text: stepS >= 60 ? text.slice(0, 5) : text });
    }
    return out;
  }

  // Price steps a grid row may be labelled every, in ticks of FINE.
  const PRICE_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000];
  const MIN_PRICE_GAP_PX = 18;

  // The grid's rows (rowOf tick = row, y(row) its centre in CSS pixels, `rows` of them down from
  // topRow) labelled on whole steps of price, far enough apart to be read.
  function priceLabels(topRow, rows, step, rowCssPx, y, heightPx) {
    if (!(rows > 0) || !(rowCssPx > 0)) return [];
    const every = PRICE_STEPS.find((k) => k % step === 0 && (k / step) * rowCssPx >= MIN_PRICE_GAP_PX) || PRICE_STEPS.at(-1);
    const per = Math.max(1, every / step);
    const out = [];
    for (let row = topRow; row > topRow - rows; row--) {
      if (row % per !== 0) continue;
      const pos = y(row);
      if (pos < 6 || pos > heightPx - 6) continue;
      const price = (row * step) / FINE;
      if (isNum(price) && price > 0) out.push({ axis: 'y', pos: Math.round(pos), text: fmtPrice(price) });
    }
    return out;
  }

  Q.heatAxes = { ladderLanes, laneAt, labelLayer, timeLabels, priceLabels };
})(window.Quorvane);
