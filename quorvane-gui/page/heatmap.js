'use strict';

// The heatmap: the book over the last minutes, time across (newest at the right), price down the
// ladder's tick grid, each cell coloured by the size resting there; the best bid and ask as thin
// lines, prints as bubbles, alert prices as lines (the panel around it is heatmap_panel.js).
//
// A frame costs one new column: both layers move left by the columns that time advanced (each
// drawn onto itself) and only the new columns and new bubbles are drawn. Everything is drawn
// again only when the grid changes under it: a resize, a re-centre, another scale top or print
// threshold, other minutes. Memory is the ring's, sized for the columns shown.
(function (Q) {
  const { state, $, isNum, invoke, errorText, showViewStatus, heatPanel } = Q;
  const { FINE, NUM_BINS, BACKGROUND, BID_LINE, ASK_LINE, colourOf, binOf, sizeOfBin, fineTick, fillBook,
    addPrint, Ring } = Q.heatStore;

  const ROW_CSS_PX = 4;
  // Bubbles: a print of the threshold's size (or of REF_SIZE without one) has this radius, and
  // area grows with size, within these bounds.
  const BUBBLE_REF_PX = 5;
  const BUBBLE_MIN_PX = 1.5;
  const BUBBLE_MAX_PX = 16;
  const REF_SIZE = 1000;
  // The bubble layer reaches this far past the right edge, so that a bubble of the newest column
  // is drawn whole and comes into view whole as the columns move left.
  const MARGIN_CSS_PX = BUBBLE_MAX_PX + 2;
  // The scale's top follows the 95th percentile in steps of its histogram; it moves only when the
  // percentile is this many bins (about 19 %) away, so that a steady book is not drawn again and
  // again for small swings.
  const SCALE_HYSTERESIS_BINS = 2;
  const BUBBLE_COLOURS = { up: 'rgba(0, 200, 80, 0.85)', down: 'rgba(230, 55, 55, 0.85)', flat: 'rgba(160, 160, 160, 0.85)' };

  const body = document.body;
  const panel = $('heatmap-panel');
  const heat = $('heatmap');
  const marks = $('heatmap-marks');
  const box = $('heatmap-checkbox');
  const heatCtx = heat.getContext('2d');
  const marksCtx = marks.getContext('2d');

  let visible = false;
  let minutes = 5;
  let threshold = 0;

  // Geometry, in the canvas's own pixels.
  let dpr = 1;
  let W = 0;
  let H = 0;
  let margin = 0;
  let colPx = 1;
  let rowPx = ROW_CSS_PX;
  let columns = 0;
  let rows = 0;
  let bucketMs = 0;
  // Fine ticks per row: a cent from $1 up, a hundredth of a cent below, as the ladder prints them.
  let step = 100;
  let centreRow = null;
  let topRow = 0;

  let ring = null;
  // What the canvas shows: the newest bucket drawn, the oldest bucket changed since, the bubbles
  // not yet drawn, and whether all must be drawn again.
  let drawnBucket = null;
  let dirtyFrom = Infinity;
  let pending = [];
  let needFull = true;
  let scheduled = false;

  // The histogram of the sizes in view: every cell of every column kept, within the rows shown.
  const hist = new Float64Array(NUM_BINS);
  let histTotal = 0;
  let scaleBin = -1;
  let top = 0;

  let columnImage = null;
  let columnWords = null;

  // The page's clock, or a replay's; the tests and the benchmark set their own.
  const pageClock = () => {
    const replayed = Q.replayNow ? Q.replayNow() : null;
    return replayed !== null ? replayed : Date.now();
  };
  let now = pageClock;
  function setHeatmapClock(clock) {
    now = clock || pageClock;
  }
  const rowOf = (tick) => Math.round(tick / step);
  const yOf = (row) => (topRow - row) * rowPx;
  const xOf = (bucket) => W - (ring.newest().bucket - bucket + 1) * colPx;

  // ---- the histogram and the scale ----

  function count(col, sign) {
    const lo = topRow - rows;
    for (let i = 0; i < col.n; i++) {
      const row = rowOf(col.ticks[i]);
      if (row > topRow || row <= lo) continue;
      hist[binOf(col.sizes[i])] += sign;
      histTotal += sign;
    }
  }

  function recount() {
    hist.fill(0);
    histTotal = 0;
    if (ring) for (let i = 0; i < ring.length; i++) count(ring.at(i), 1);
  }

  function percentileBin(p) {
    if (histTotal <= 0) return -1;
    const want = p * histTotal;
    let seen = 0;
    for (let b = 0; b < NUM_BINS; b++) {
      seen += hist[b];
      if (seen >= want) return b;
    }
    return NUM_BINS - 1;
  }

  function updateScale() {
    const bin = percentileBin(0.95);
    if (bin < 0 || (scaleBin >= 0 && Math.abs(bin - scaleBin) < SCALE_HYSTERESIS_BINS)) return;
    scaleBin = bin;
    top = sizeOfBin(bin);
    needFull = true;
  }

  // ---- keeping columns ----

  const bucketOf = (t) => Math.floor(t / bucketMs);

  const evict = (col) => count(col, -1);

  // A column wholly left of the view goes; the one before the view's left edge stays while its
  // book still holds there.
  function dropOffView() {
    const left = ring.newest().bucket - columns + 1;
    while (ring.length >= 2 && ring.at(1).bucket <= left) ring.shift(evict);
  }

  // The column of the bucket, made with the book held from the one before. A clock that went back
  // adds to the newest.
  function columnFor(bucket) {
    let newest = ring.newest();
    // A clock gone back by more than a slip (a replay begun or started again elsewhere) is of
    // another time than what is drawn: start afresh rather than pile every frame into a column
    // of the future.
    if (newest && newest.bucket - bucket > Math.max(2, columns / 4)) {
      clearHistory();
      newest = null;
    }
    if (newest && bucket <= newest.bucket) return newest;
    const col = ring.push(bucket, evict);
    if (newest && newest !== col) {
      col.copyBook(newest);
      count(col, 1);
    }
    dirtyFrom = Math.min(dirtyFrom, bucket);
    dropOffView();
    return col;
  }

  function midRow(col) {
    const b = Number.isFinite(col.bid) ? col.bid : NaN;
    const a = Number.isFinite(col.ask) ? col.ask : NaN;
    const mid = Number.isFinite(b) && Number.isFinite(a) ? (a + b) / 2 : Number.isFinite(b) ? b : a;
    return Number.isFinite(mid) ? mid : null;
  }

  function recentre(fine) {
    centreRow = Math.round(fine / step);
    topRow = centreRow + Math.floor(rows / 2);
    recount();
    scaleBin = -1;
    needFull = true;
  }

  // The grid follows the price as the ladder prints it, with a margin so that a price on the
  // dollar does not switch it back and forth.
  function followPrice(col) {
    const mid = midRow(col);
    if (mid === null) return;
    const dollars = mid / FINE;
    const want = step === 100 ? (dollars < 0.99 ? 1 : 100) : (dollars >= 1.01 ? 100 : 1);
    if (centreRow === null || want !== step) {
      step = want;
      recentre(mid);
    } else if (Math.abs(mid / step - centreRow) > rows / 4) {
      recentre(mid);
    }
  }

  function heatmapFrame(p) {
    if (!visible || !ring) return;
    const col = columnFor(bucketOf(now()));
    count(col, -1);
    fillBook(col, p);
    count(col, 1);
    dirtyFrom = Math.min(dirtyFrom, col.bucket);
    // A re-centre counts the view afresh, this column included.
    followPrice(col);
    schedule();
  }

  function heatmapPrint(p, dir) {
    if (!visible || !ring) return;
    const tick = fineTick(p.price);
    const size = p.size;
    if (!Number.isFinite(tick) || !isNum(size) || size <= 0) return;
    const col = columnFor(bucketOf(now()));
    if (centreRow === null) recentre(tick);
    const b = addPrint(col, tick, size, dir);
    if (b) pending.push([col.bucket, b]);
    schedule();
  }

  // ---- drawing ----

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(draw);
  }

  // A column's pixels, top to bottom: the cells of its book, then the bid and ask lines.
  function paintColumn(col, words, width) {
    words.fill(BACKGROUND);
    const line = Math.max(1, Math.round(dpr));
    const put = (y0, y1, colour) => {
      const a = Math.max(0, y0);
      const b = Math.min(H, y1);
      for (let y = a; y < b; y++) for (let x = 0; x < width; x++) words[y * width + x] = colour;
    };
    for (let i = 0; i < col.n; i++) {
      const y = yOf(rowOf(col.ticks[i]));
      if (y >= 0 && y < H) put(y, y + rowPx, colourOf(col.sizes[i], top));
    }
    for (const [tick, colour] of [[col.bid, BID_LINE], [col.ask, ASK_LINE]]) {
      if (!Number.isFinite(tick)) continue;
      const y = yOf(rowOf(tick)) + Math.floor(rowPx / 2);
      if (y >= 0 && y < H) put(y, y + line, colour);
    }
  }

  function bubbleRadius(size) {
    const ref = threshold > 0 ? threshold : REF_SIZE;
    const r = BUBBLE_REF_PX * Math.sqrt(size / ref);
    return Math.min(BUBBLE_MAX_PX, Math.max(BUBBLE_MIN_PX, r)) * dpr;
  }

  function drawBubble(bucket, b) {
    const r = bubbleRadius(b.size);
    const x = xOf(bucket) + colPx / 2;
    const y = yOf(rowOf(b.tick)) + rowPx / 2;
    if (x < -r || y < -r || y > H + r) return;
    marksCtx.beginPath();
    marksCtx.arc(x, y, r, 0, 2 * Math.PI);
    marksCtx.fillStyle = BUBBLE_COLOURS[b.dir] || BUBBLE_COLOURS.flat;
    marksCtx.fill();
    const large = threshold > 0 && b.max >= threshold;
    marksCtx.lineWidth = (large ? 2 : 1) * dpr;
    marksCtx.strokeStyle = large ? '#ffffff' : 'rgba(0, 0, 0, 0.8)';
    marksCtx.stroke();
  }

  function drawAll() {
    const newest = ring.newest().bucket;
    const left = newest - columns + 1;
    const image = heatCtx.createImageData(W, H);
    const words = new Uint32Array(image.data.buffer);
    words.fill(BACKGROUND);
    const one = new Uint32Array(H);
    for (let i = 0; i < ring.length; i++) {
      const col = ring.at(i);
      const next = i + 1 < ring.length ? ring.at(i + 1).bucket : newest + 1;
      const from = Math.max(col.bucket, left);
      const to = Math.min(next - 1, newest);
      if (from > to) continue;
      paintColumn(col, one, 1);
      for (let x = xOf(from); x < xOf(to) + colPx; x++) {
        if (x < 0) continue;
        for (let y = 0; y < H; y++) words[y * W + x] = one[y];
      }
    }
    heatCtx.putImageData(image, 0, 0);
    marksCtx.clearRect(0, 0, marks.width, marks.height);
    for (let i = 0; i < ring.length; i++) {
      const col = ring.at(i);
      for (const b of col.bubbles) drawBubble(col.bucket, b);
    }
    view.placeAlertLines();
  }

  // Both layers move left by the columns time advanced; what comes in at the right is drawn.
  function shift(ctx, canvas, by) {
    ctx.save();
    ctx.globalCompositeOperation = 'copy';
    ctx.drawImage(canvas, -by, 0);
    ctx.restore();
  }

  function drawColumns(from, to) {
    if (!columnImage || columnImage.width !== colPx || columnImage.height !== H) {
      columnImage = heatCtx.createImageData(colPx, H);
      columnWords = new Uint32Array(columnImage.data.buffer);
    }
    let painted = null;
    for (let bucket = from; bucket <= to; bucket++) {
      const col = ring.find(bucket);
      const x = xOf(bucket);
      if (!col || x < 0) continue;
      if (col !== painted) {
        paintColumn(col, columnWords, colPx);
        painted = col;
      }
      heatCtx.putImageData(columnImage, x, 0);
    }
  }

  function draw() {
    scheduled = false;
    if (!visible || !ring || !ring.newest() || W === 0 || H === 0) return;
    try {
      updateScale();
      const newest = ring.newest().bucket;
      if (needFull || drawnBucket === null || newest - drawnBucket >= columns || newest < drawnBucket) {
        drawAll();
      } else {
        const by = (newest - drawnBucket) * colPx;
        if (by > 0) {
          shift(heatCtx, heat, by);
          shift(marksCtx, marks, by);
        }
        drawColumns(Math.min(dirtyFrom, drawnBucket + 1), newest);
        for (const [bucket, b] of pending) drawBubble(bucket, b);
      }
      drawnBucket = newest;
    } catch (e) {
      console.error('heatmap draw failed:', e);
    }
    needFull = false;
    dirtyFrom = Infinity;
    pending = [];
  }

  // ---- size ----

  // The ring is made again for the new width or minutes, its columns put into the new buckets.
  function rebucket(newMs, capacity) {
    const old = ring;
    const oldMs = bucketMs;
    ring = new Ring(capacity);
    bucketMs = newMs;
    if (!old) return;
    for (let i = 0; i < old.length; i++) {
      const from = old.at(i);
      const bucket = Math.floor((from.bucket * oldMs) / newMs);
      const newest = ring.newest();
      const col = newest && newest.bucket >= bucket ? newest : ring.push(bucket);
      col.copyBook(from);
      for (const b of from.bubbles) addPrint(col, b.tick, b.size, b.dir, b.max);
    }
    if (ring.length) dropOffView();
  }

  function resize() {
    if (!visible) return;
    const cssW = heat.clientWidth;
    const cssH = heat.clientHeight;
    dpr = window.devicePixelRatio || 1;
    const w = Math.max(0, Math.round(cssW * dpr));
    const h = Math.max(0, Math.round(cssH * dpr));
    colPx = Math.max(1, Math.round(dpr));
    rowPx = Math.max(2, Math.round(ROW_CSS_PX * dpr));
    margin = Math.round(MARGIN_CSS_PX * dpr);
    if (w !== W || h !== H || !ring) {
      W = w;
      H = h;
      heat.width = W;
      heat.height = H;
      marks.width = W + margin;
      marks.height = H;
      marks.style.width = (W + margin) / dpr + 'px';
      columnImage = null;
    }
    columns = Math.max(1, Math.floor(W / colPx));
    rows = Math.ceil(H / rowPx);
    const newMs = (minutes * 60000) / columns;
    if (!ring || newMs !== bucketMs || ring.capacity !== columns + 1) rebucket(newMs, columns + 1);
    if (centreRow !== null) topRow = centreRow + Math.floor(rows / 2);
    recount();
    scaleBin = -1;
    needFull = true;
    draw();
  }

  // ---- what the panel around the canvas reads ----

  // Where an alert's line goes, in CSS pixels from the top: null when its price is off view.
  function alertY(price) {
    if (centreRow === null) return null;
    const y = (yOf(rowOf(fineTick(price))) + rowPx / 2) / dpr;
    return y >= 0 && y < H / dpr ? y : null;
  }

  // What lies under a point of the canvas, in its own pixels: null where nothing was kept.
  function cellAt(px, py) {
    const x = Math.floor(px);
    const y = Math.floor(py);
    const newest = ring && ring.newest();
    if (!newest || centreRow === null || x < 0 || x >= W || y < 0 || y >= H) return null;
    const bucket = newest.bucket - Math.floor((W - 1 - x) / colPx);
    const col = ring.find(bucket);
    if (!col) return null;
    const row = topRow - Math.floor(y / rowPx);
    let size = 0;
    for (let i = 0; i < col.n; i++) if (rowOf(col.ticks[i]) === row) size += col.sizes[i];
    let traded = 0;
    if (col.bucket === bucket) for (const b of col.bubbles) if (rowOf(b.tick) === row) traded += b.size;
    return { time: bucket * bucketMs, price: (row * step) / FINE, size, traded };
  }

  function recentreNow() {
    const newest = ring && ring.newest();
    const mid = newest ? midRow(newest) : null;
    if (mid === null) return;
    recentre(mid);
    draw();
  }

  // ---- settings ----

  function clearHistory() {
    if (ring) ring.clear();
    centreRow = null;
    drawnBucket = null;
    pending = [];
    recount();
    scaleBin = -1;
    needFull = true;
    if (visible && W > 0) {
      heatCtx.clearRect(0, 0, W, H);
      marksCtx.clearRect(0, 0, marks.width, marks.height);
    }
    view.placeAlertLines();
  }

  // Off, nothing is kept: turned on again it starts from the next frame.
  function setHeatmapVisible(on) {
    box.checked = on === true;
    if ((on === true) === visible) return;
    visible = on === true;
    body.classList.toggle('heatmap-on', visible);
    if (!visible) {
      ring = null;
      centreRow = null;
      drawnBucket = null;
      view.unarrange();
      view.placeAlertLines();
      return;
    }
    view.arrange();
    resize();
  }

  function setHeatmapMinutes(m) {
    const next = Number.isInteger(m) && m >= 1 && m <= 30 ? m : 5;
    if (next === minutes) return;
    minutes = next;
    if (visible) resize();
  }

  function setHeatmapThreshold(t) {
    const next = isNum(t) && t > 0 ? t : 0;
    if (next === threshold) return;
    threshold = next;
    needFull = true;
    if (visible) schedule();
  }

  // A session of its own: another symbol's book is no history of this one.
  function heatmapSession() {
    clearHistory();
  }

  async function onBox() {
    const on = box.checked;
    setHeatmapVisible(on);
    try {
      await invoke('update_view_settings', { heatmapVisible: on });
      state.viewSettings.heatmapVisible = on;
    } catch (e) {
      if (box.checked === on) setHeatmapVisible(!on);
      showViewStatus('Heatmap not saved: ' + errorText(e));
    }
  }

  function wireHeatmap() {
    box.addEventListener('change', onBox);
    new ResizeObserver(() => resize()).observe(panel);
  }

  // For the tests and the benchmark: the grid as drawn.
  function heatmapGeometry() {
    return {
      width: W, height: H, colPx, rowPx, columns, rows, bucketMs, step, topRow, top,
      stored: ring ? ring.length : 0,
      capacity: ring ? ring.capacity : 0,
      newestBucket: ring && ring.newest() ? ring.newest().bucket : null,
      bubbles: ring ? Array.from({ length: ring.length }, (_, i) => ring.at(i).bubbles.length).reduce((a, b) => a + b, 0) : 0,
    };
  }

  const view = heatPanel({ visible: () => visible, alertY, cellAt, dpr: () => dpr, recentreNow });
  wireHeatmap();

  Object.assign(Q, {
    heatmapFrame, heatmapPrint, heatmapSession, setHeatmapVisible, setHeatmapMinutes, setHeatmapThreshold,
    heatmapGeometry, setHeatmapClock,
  });
})(window.Quorvane);
