'use strict';

// The heatmap: the book over the last minutes, time across (newest at the right), each cell
// coloured by the size resting at its price; the best bid and ask as thin lines, prints as
// bubbles, alert prices as lines (the panel around it is heatmap_panel.js). Its price axis is the
// ladder's own rows beside the ladder, and a tick grid of its own above it (heatmap_axes.js).
//
// A frame costs one new column: both layers move left by the columns that time advanced (each
// drawn onto itself) and only the new columns and new bubbles are drawn. Everything is drawn
// again only when the grid changes under it: a resize, a re-centre, another scale top or print
// threshold, other minutes. Memory is the ring's, sized for the columns shown.
(function (Q) {
  const { state, $, isNum, invoke, errorText, showViewStatus, heatPanel, onTimeZone, onLadderDrawn } = Q;
  const { FINE, NUM_BINS, BACKGROUND, BID_LINE, ASK_LINE, colourOf, binOf, sizeOfBin, fineTick, fillBook,
    addPrint, Ring } = Q.heatStore;
  const { ladderLanes, laneAt, labelLayer, timeLabels, priceLabels } = Q.heatAxes;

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
  // Where one ladder level's band ends and the next begins, faintly, as the ladder's colours do.
  const BAND_EDGE = ((255 << 24) | (40 << 16) | (34 << 8) | 34) >>> 0;

  const body = document.body;
  const panel = $('heatmap-panel');
  const heat = $('heatmap');
  const marks = $('heatmap-marks');
  const box = $('heatmap-checkbox');
  const bookScroll = $('book-scroll');
  const heatCtx = heat.getContext('2d');
  const marksCtx = marks.getContext('2d');
  const placeTimes = labelLayer($('heatmap-times'), 'heat-time');
  const placePrices = labelLayer($('heatmap-prices'), 'heat-price');

  let visible = false;
  // 'beside' the ladder, 'above' it, or 'away' where the window has room for neither.
  let place = 'beside';
  // Beside the ladder: its levels as last drawn, where its first row is (CSS pixels from the
  // canvas's top) and a row's height; the lanes made of them, or null above it.
  let ladderBids = [];
  let ladderAsks = [];
  let ladderTop = 0;
  let ladderRowCss = 15;
  let lanes = null;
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

  // The canvas rows [y0, y1) a price's tick is drawn in: its grid row, or beside the ladder each
  // lane of it (none when the ladder does not show it).
  function spansOf(tick, out) {
    out.length = 0;
    if (lanes) {
      const at = lanes.index.get(tick);
      if (at) for (const i of at) out.push([lanes.y0[i], lanes.y1[i]]);
    } else {
      const y = yOf(rowOf(tick));
      out.push([y, y + rowPx]);
    }
    return out;
  }
  const spans = [];

  // ---- beside the ladder: its rows are the price axis ----

  function relayout() {
    if (place !== 'beside' || !visible) {
      if (lanes) needFull = true;
      lanes = null;
      return;
    }
    const next = ladderLanes(ladderBids, ladderAsks, ladderTop, ladderRowCss, H, dpr);
    if (lanes && next.key === lanes.key) return;
    lanes = next;
    recount();
    scaleBin = -1;
    needFull = true;
  }

  // Where the ladder's first row stands against the canvas, scrolled or not.
  function measureLadder() {
    const row = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height'));
    if (row > 0) ladderRowCss = row;
    ladderTop = bookScroll.getBoundingClientRect().top - heat.getBoundingClientRect().top - bookScroll.scrollTop;
  }

  function onLadder(bids, asks) {
    if (!visible || place !== 'beside' || (bids === ladderBids && asks === ladderAsks)) return;
    ladderBids = bids;
    ladderAsks = asks;
    relayout();
    if (needFull) schedule();
  }

  function onLadderScroll() {
    if (!visible || place !== 'beside') return;
    measureLadder();
    relayout();
    if (needFull) schedule();
  }

  // ---- the histogram and the scale ----

  function count(col, sign) {
    const lo = topRow - rows;
    for (let i = 0; i < col.n; i++) {
      if (lanes) {
        if (!lanes.index.has(col.ticks[i])) continue;
        hist[binOf(col.sizes[i])] += sign;
        histTotal += sign;
        continue;
      }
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

  // Beside the ladder the grid is only kept in step, ready for the panel's move above it: the
  // lanes are what is drawn and counted.
  function recentre(fine) {
    centreRow = Math.round(fine / step);
    topRow = centreRow + Math.floor(rows / 2);
    if (lanes) return;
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
    // Beside the ladder, the rows this frame is about to draw are the axis of its column.
    if (place === 'beside') {
      ladderBids = Array.isArray(p.bids) ? p.bids : [];
      ladderAsks = Array.isArray(p.asks) ? p.asks : [];
      relayout();
    }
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
      const colour = colourOf(col.sizes[i], top);
      for (const [y0, y1] of spansOf(col.ticks[i], spans)) if (y0 < H && y1 > 0) put(y0, y1, colour);
    }
    // Beside the ladder each band's first row is its edge, over what rests there.
    if (lanes) for (const y of lanes.bands) put(y, y + 1, BAND_EDGE);
    for (const [tick, colour] of [[col.bid, BID_LINE], [col.ask, ASK_LINE]]) {
      if (!Number.isFinite(tick)) continue;
      for (const [y0, y1] of spansOf(tick, spans)) {
        const y = y0 + Math.floor((y1 - y0) / 2);
        if (y >= 0 && y < H) put(y, y + line, colour);
      }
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
    const at = spansOf(b.tick, spans)[0];
    if (!at) return;
    const y = (at[0] + at[1]) / 2;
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
      placeScales();
    } catch (e) {
      console.error('heatmap draw failed:', e);
    }
    needFull = false;
    dirtyFrom = Infinity;
    pending = [];
  }

  // ---- scales ----

  // The times along the bottom, and above the ladder the prices down the left edge; placed again
  // only when what they would show has moved.
  let scalesKey = '';
  function placeScales() {
    const newest = ring && ring.newest();
    const cssW = W / dpr;
    const key = [newest ? newest.bucket : null, W, H, topRow, step, place, bucketMs, scalesZone].join(',');
    if (key === scalesKey) return;
    scalesKey = key;
    if (!newest || W === 0) {
      placeTimes([]);
      placePrices([]);
      return;
    }
    const end = (newest.bucket + 1) * bucketMs;
    const start = end - columns * bucketMs;
    placeTimes(timeLabels(start, end, (t) => cssW - ((end - t) / bucketMs) * (colPx / dpr), cssW));
    placePrices(lanes || centreRow === null ? [] :
      priceLabels(topRow, rows, step, rowPx / dpr, (row) => (yOf(row) + rowPx / 2) / dpr, H / dpr));
  }
  let scalesZone = 0;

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
    if (!visible || place === 'away') return;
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
    measureLadder();
    lanes = null;
    relayout();
    recount();
    scaleBin = -1;
    needFull = true;
    draw();
  }

  // ---- what the panel around the canvas reads ----

  // Where an alert's line goes, in CSS pixels from the top: null when its price is off view.
  function alertY(price) {
    if (centreRow === null && !lanes) return null;
    const at = spansOf(fineTick(price), spans)[0];
    if (!at) return null;
    const y = (at[0] + at[1]) / 2 / dpr;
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
    if (lanes) {
      const lane = laneAt(lanes, y);
      const tick = lane < 0 ? NaN : lanes.ticks[lane];
      if (!Number.isFinite(tick)) return null;
      let traded = 0;
      if (col.bucket === bucket) for (const b of col.bubbles) if (b.tick === tick) traded += b.size;
      return { time: bucket * bucketMs, price: tick / FINE, size: col.sizeAt(tick), traded };
    }
    const row = topRow - Math.floor(y / rowPx);
    let size = 0;
    for (let i = 0; i < col.n; i++) if (rowOf(col.ticks[i]) === row) size += col.sizes[i];
    let traded = 0;
    if (col.bucket === bucket) for (const b of col.bubbles) if (rowOf(b.tick) === row) traded += b.size;
    return { time: bucket * bucketMs, price: (row * step) / FINE, size, traded };
  }

  // Beside the ladder its rows are the axis: there is nothing to centre.
  function recentreNow() {
    if (lanes) return;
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
    scalesKey = '';
    placeScales();
    view.placeAlertLines();
  }

  // Off, nothing is kept: turned on again it starts from the next frame.
  function setHeatmapVisible(on) {
    box.checked = on === true;
    if ((on === true) === visible) return;
    visible = on === true;
    body.classList.toggle('heatmap-on', visible);
    if (!visible) {
      forget();
      view.unarrange();
      view.placeAlertLines();
      return;
    }
    view.arrange();
    resize();
  }

  // Nothing is kept while nothing is shown.
  function forget() {
    ring = null;
    centreRow = null;
    drawnBucket = null;
    lanes = null;
    scalesKey = '';
    placeTimes([]);
    placePrices([]);
  }

  // Where the panel stands (heatmap_panel.js): the axis follows, and history is dropped when the
  // window has room for neither place, as it is when the heatmap is off.
  function setPlace(next) {
    if (next === place) return;
    place = next;
    if (place === 'away') {
      forget();
      return;
    }
    if (visible) resize();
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
    // A change of the panel's size, or of the ladder's (its head grows, the statistics go), moves
    // the rows the lanes stand beside.
    const observer = new ResizeObserver(() => resize());
    observer.observe(panel);
    observer.observe(bookScroll);
    bookScroll.addEventListener('scroll', onLadderScroll, { passive: true });
    onLadderDrawn(onLadder);
    onTimeZone(() => {
      scalesZone += 1;
      placeScales();
    });
  }

  // For the tests and the benchmark: the grid as drawn.
  function heatmapGeometry() {
    return {
      width: W, height: H, colPx, rowPx, columns, rows, bucketMs, step, topRow, top, place, dpr,
      lanes: lanes ? lanes.n : 0,
      stored: ring ? ring.length : 0,
      capacity: ring ? ring.capacity : 0,
      newestBucket: ring && ring.newest() ? ring.newest().bucket : null,
      bubbles: ring ? Array.from({ length: ring.length }, (_, i) => ring.at(i).bubbles.length).reduce((a, b) => a + b, 0) : 0,
    };
  }

  // For the tests: where a price is drawn, in CSS pixels from the canvas's top, [top, bottom] each.
  function heatmapSpans(price) {
    return spansOf(fineTick(price), []).map(([a, b]) => [a / dpr, b / dpr]);
  }

  const view = heatPanel({ visible: () => visible, alertY, cellAt, dpr: () => dpr, recentreNow, setPlace });
  wireHeatmap();

  Object.assign(Q, {
    heatmapFrame, heatmapPrint, heatmapSession, setHeatmapVisible, setHeatmapMinutes, setHeatmapThreshold,
    heatmapGeometry, heatmapSpans, setHeatmapClock,
  });
})(window.Quorvane);
