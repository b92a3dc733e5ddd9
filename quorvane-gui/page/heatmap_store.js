'use strict';

// What the heatmap remembers: the book of each time column in a ring of fixed capacity, the
// prints of each column, the size histogram its colour scale comes from, and the colour scale.
//
// Time to columns: time is cut into buckets of equal length, bucketMs, such that the buckets of
// the minutes shown fill the panel's width one column each. A column holds the book of the
// newest frame of its bucket (a burst of frames within one bucket replaces the column's book, as
// each frame is the whole book) and every print of the bucket. A bucket without a frame keeps the
// book of the one before: the back end sends a frame only when the book changes, so the book
// then was the same. Columns are placed by their bucket, never by their count, so that time on
// the x axis stays true through quiet spells and bursts alike.
(function (Q) {
  const { isNum } = Q;

  // Prices are kept in ten-thousandths: the ladder shows at most four decimals.
  const FINE = 10000;
  // Prices beyond this are no listed share's; such input is dropped rather than let overflow a row.
  const MAX_PRICE = 1e6;
  // A depth of 50 a side fills 100; a crossed book's duplicates are merged.
  const MAX_LEVELS = 128;
  // A column's bubbles, one per price and direction; more than this in one bucket are dropped.
  const MAX_BUBBLES = 32;

  // ---- the colour scale ----

  // A cividis-like scale: dark blue through grey to yellow, of even steps in lightness. It holds
  // no green and no red, so the bid and ask lines and the up and down prints stand out on it.
  const ANCHORS = [
    [0.0, [0, 34, 78]], [0.125, [18, 53, 112]], [0.25, [59, 73, 108]], [0.375, [87, 93, 109]],
    [0.5, [112, 113, 115]], [0.625, [138, 134, 120]], [0.75, [165, 156, 116]],
    [0.875, [195, 179, 105]], [1.0, [254, 232, 56]],
  ];
  // ImageData's bytes are R, G, B, A; read as one little-endian 32-bit word that is A B G R.
  const pack = ([r, g, b]) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;

  const LUT = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const t = i / 255;
    let k = 1;
    while (k < ANCHORS.length - 1 && ANCHORS[k][0] < t) k++;
    const [t0, c0] = ANCHORS[k - 1];
    const [t1, c1] = ANCHORS[k];
    const f = (t - t0) / (t1 - t0);
    LUT[i] = pack(c0.map((c, j) => Math.round(c + (c1[j] - c) * f)));
  }
  const BACKGROUND = pack([11, 11, 14]);
  const BID_LINE = pack([0, 230, 118]);
  const ASK_LINE = pack([255, 82, 82]);

  // Sizes from 1 up to the top of the scale take the scale's 255 colours; past it, the brightest.
  function colourOf(size, top) {
    if (!(size > 0)) return BACKGROUND;
    const t = top > 0 ? size / top : 1;
    return LUT[t >= 1 ? 255 : Math.max(0, Math.floor(t * 255))];
  }

  // ---- the histogram of sizes in view ----

  // Eight bins an octave, from 1 share to 2^40: the 95th percentile to within 9 %.
  const BINS_PER_OCTAVE = 8;
  const NUM_BINS = 40 * BINS_PER_OCTAVE;

  function binOf(size) {
    if (!(size > 1)) return 0;
    return Math.min(NUM_BINS - 1, Math.floor(Math.log2(size) * BINS_PER_OCTAVE));
  }

  // A bin's upper edge.
  function sizeOfBin(bin) {
    return 2 ** ((bin + 1) / BINS_PER_OCTAVE);
  }

  // ---- columns ----

  class Column {
    constructor() {
      this.ticks = new Float64Array(MAX_LEVELS);
      this.sizes = new Float64Array(MAX_LEVELS);
      this.bubbles = [];
      this.clear(0);
    }

    clear(bucket) {
      this.bucket = bucket;
      this.n = 0;
      this.bid = NaN;
      this.ask = NaN;
      this.bubbles.length = 0;
    }

    copyBook(from) {
      this.n = from.n;
      this.ticks.set(from.ticks.subarray(0, from.n));
      this.sizes.set(from.sizes.subarray(0, from.n));
      this.bid = from.bid;
      this.ask = from.ask;
    }

    sizeAt(tick) {
      for (let i = 0; i < this.n; i++) if (this.ticks[i] === tick) return this.sizes[i];
      return 0;
    }
  }

  function fineTick(price) {
    return isNum(price) && price > 0 && price < MAX_PRICE ? Math.round(price * FINE) : NaN;
  }

  // A level's size: its exchanges' sizes summed, or its total when it lists none.
  function levelSize(level) {
    let size = 0;
    const ex = level && Array.isArray(level.exchanges) ? level.exchanges : null;
    if (ex && ex.length) {
      for (const e of ex) if (Array.isArray(e) && isNum(e[1]) && e[1] > 0) size += e[1];
    } else if (level && isNum(level.total_size) && level.total_size > 0) {
      size = level.total_size;
    }
    return size;
  }

  const seen = new Map();

  // The frame's book into the column: sizes summed by price, bids and asks alike (a crossed book
  // sums where the sides meet), the nearest levels first so that a deeper book than the column
  // holds loses its far end.
  function fillBook(col, frame) {
    col.n = 0;
    seen.clear();
    const bids = Array.isArray(frame.bids) ? frame.bids : [];
    const asks = Array.isArray(frame.asks) ? frame.asks : [];
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      for (const level of [bids[i], asks[i]]) {
        if (!level) continue;
        const tick = fineTick(level.price);
        const size = levelSize(level);
        if (!Number.isFinite(tick) || !(size > 0) || !Number.isFinite(size)) continue;
        const at = seen.get(tick);
        if (at !== undefined) col.sizes[at] += size;
        else if (col.n < MAX_LEVELS) {
          seen.set(tick, col.n);
          col.ticks[col.n] = tick;
          col.sizes[col.n] = size;
          col.n += 1;
        }
      }
    }
    col.bid = fineTick(frame.best_bid);
    col.ask = fineTick(frame.best_ask);
  }

  // A print into its column: one bubble per price and direction, its size the bucket's sum there;
  // its largest single print is kept apart, for the outline of a large print.
  function addPrint(col, tick, size, dir, max = size) {
    for (const b of col.bubbles) {
      if (b.tick === tick && b.dir === dir) {
        b.size += size;
        b.max = Math.max(b.max, max);
        return b;
      }
    }
    if (col.bubbles.length >= MAX_BUBBLES) return null;
    const b = { tick, size, dir, max };
    col.bubbles.push(b);
    return b;
  }

  // ---- the ring ----

  // Slots are made once for the capacity and reused: a long run allocates nothing per frame.
  class Ring {
    constructor(capacity) {
      this.slots = Array.from({ length: capacity }, () => new Column());
      this.head = 0; // the oldest
      this.length = 0;
    }

    get capacity() {
      return this.slots.length;
    }

    at(i) {
      return this.slots[(this.head + i) % this.slots.length];
    }

    newest() {
      return this.length ? this.at(this.length - 1) : null;
    }

    // The oldest column, when the ring is full, gives its slot to the new one; onEvict sees it
    // first.
    push(bucket, onEvict) {
      if (this.length === this.slots.length) this.shift(onEvict);
      const col = this.slots[(this.head + this.length) % this.slots.length];
      col.clear(bucket);
      this.length += 1;
      return col;
    }

    // Empty again, its slots kept for the columns to come.
    clear() {
      this.head = 0;
      this.length = 0;
    }

    shift(onEvict) {
      const col = this.slots[this.head];
      if (onEvict) onEvict(col);
      this.head = (this.head + 1) % this.slots.length;
      this.length -= 1;
    }

    // The column whose book holds at the bucket: the newest that started at or before it.
    find(bucket) {
      for (let i = this.length - 1; i >= 0; i--) {
        const col = this.at(i);
        if (col.bucket <= bucket) return col;
      }
      return null;
    }
  }

  Q.heatStore = { FINE, MAX_LEVELS, MAX_BUBBLES, LUT, BACKGROUND, BID_LINE, ASK_LINE, NUM_BINS,
    colourOf, binOf, sizeOfBin, fineTick, fillBook, addPrint, Ring, Column };
})(window.Quorvane);
