// The heatmap's drawing: what lands in which cell, bubbles for prints, a frame drawn as one new
// column, memory bounded by the columns shown, bad input drawn sensibly, the pointer's readout
// and the re-centring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';
import { ASK_LINE, BACKGROUND, BID_LINE, TOP_COLOUR, at, book, geometry, openHeat, pixel, rowTop } from './view_fixtures.mjs';

const open = usePages();

const rgb = (p) => p.slice(0, 3);
const lum = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
const fire = (ui, name, payload) => ui.fire(name, payload);

// Twenty levels a side of 1000 shares from 10.00 / 10.01, with some sizes changed.
function ladder(changes = {}) {
  const side = (best, step) => Array.from({ length: 20 }, (_, i) => {
    const price = Math.round((best + step * i) * 100) / 100;
    return [price, price.toFixed(2) in changes ? changes[price.toFixed(2)] : 1000];
  }).filter(([, size]) => size !== undefined);
  return book(side(10.0, -0.01), side(10.01, 0.01));
}

// The heat canvas's pixel at a column counted from the right (0: the newest) and a price's row.
async function cell(ui, g, age, price, dy = 0) {
  return rgb(await pixel(ui, 'heatmap', g.width - 1 - age * g.colPx, rowTop(g, price) + dy));
}

test('each column shows its bucket\'s book: colour by size up to the scale\'s top, empty rows dark, best bid and ask as lines', async (t) => {
  const ui = await openHeat(open, t);
  // Forty cells, 37 of 1000: the 95th percentile, the scale's top, is about 1000; 5e9 is past it.
  await fire(ui, 'depth-update', ladder({ '9.99': 250, '9.98': 500, '10.05': 5e9, '10.06': 0 }));
  let g = await geometry(ui);
  assert.ok(g.top >= 1000 && g.top < 1100, `scale top ${g.top}`);
  const small = await cell(ui, g, 0, 9.99);
  const middle = await cell(ui, g, 0, 9.98);
  const usual = await cell(ui, g, 0, 9.97);
  assert.deepEqual(await cell(ui, g, 0, 10.05), TOP_COLOUR, 'a size past the top takes the brightest colour');
  assert.ok(lum(small) < lum(middle) && lum(middle) < lum(usual) && lum(usual) < lum(TOP_COLOUR),
    JSON.stringify({ small, middle, usual }));
  assert.deepEqual(await cell(ui, g, 0, 10.06), BACKGROUND, 'size 0');
  assert.deepEqual(await cell(ui, g, 0, 10.3), BACKGROUND, 'no level');
  const line = Math.floor(g.rowPx / 2);
  assert.deepEqual(await cell(ui, g, 0, 10.0, line), BID_LINE);
  assert.deepEqual(await cell(ui, g, 0, 10.01, line), ASK_LINE);
  assert.notDeepEqual(await cell(ui, g, 0, 10.0), BID_LINE, 'the line is thin: the cell shows beside it');

  // The next bucket's frame is the next column; the one before keeps its own book.
  await at(ui, 1);
  await fire(ui, 'depth-update', ladder({ '9.99': 1000, '9.98': undefined, '10.05': 5e9, '10.06': 0 }));
  g = await geometry(ui);
  assert.deepEqual(await cell(ui, g, 0, 9.99), usual);
  assert.deepEqual(await cell(ui, g, 0, 9.98), BACKGROUND);
  assert.deepEqual(await cell(ui, g, 1, 9.99), small);
  assert.deepEqual(await cell(ui, g, 1, 9.98), middle);

  // Ten quiet buckets: the next frame stands ten columns on, the book before it held between.
  await at(ui, 11);
  await fire(ui, 'depth-update', ladder({ '9.99': 250, '10.05': 5e9, '10.06': 0 }));
  g = await geometry(ui);
  assert.deepEqual(await cell(ui, g, 0, 9.99), small);
  for (const age of [1, 5, 10]) {
    assert.deepEqual(await cell(ui, g, age, 9.99), usual, `held, ${age} columns back`);
    assert.deepEqual(await cell(ui, g, age, 9.98), BACKGROUND, `held, ${age} columns back`);
  }
  assert.deepEqual(await cell(ui, g, 11, 9.98), middle, 'the first frame, eleven columns back');
});

// The bubble layer's pixels along a line through a point: the run of drawn pixels around it.
function runThrough(ui, x, y, vertical) {
  return ui.page.evaluate(([x0, y0, v]) => {
    const c = document.getElementById('heatmap-marks');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const drawn = (x, y) => x >= 0 && y >= 0 && x < c.width && y < c.height && d[(y * c.width + x) * 4 + 3] > 0;
    let lo = 0;
    let hi = 0;
    const at = (k) => (v ? drawn(x0, y0 + k) : drawn(x0 + k, y0));
    while (at(lo - 1)) lo--;
    while (at(hi + 1)) hi++;
    const px = (k) => [...d.slice(((v ? y0 + k : y0) * c.width + (v ? x0 : x0 + k)) * 4, ((v ? y0 + k : y0) * c.width + (v ? x0 : x0 + k)) * 4 + 4)];
    return { lo, hi, length: hi - lo + 1, centre: px(0), edge: px(lo) };
  }, [x, y, vertical]);
}

test('prints are bubbles at their time and price, area by size, coloured by direction, large ones ringed', async (t) => {
  const ui = await openHeat(open, t);
  await fire(ui, 'depth-update', ladder());
  const prints = [
    // [price, size, direction against the print before, radius at threshold 1000, ringed]
    [10.0, 250, 'flat', 2.5, false],
    [10.05, 1000, 'up', 5, true],
    [9.93, 4000, 'down', 10, true],
  ];
  for (const [price, size] of prints) await fire(ui, 'trade-update', { time: '10:00:00', price, size, exchange: 'NSDQ' });
  const g = await geometry(ui);
  assert.equal(g.bubbles, 3);
  // The newest column's centre, on the bubble layer, which runs past the right edge.
  const x = g.width - 1;
  const widths = {};
  for (const [price, size, dir, radius, ringed] of prints) {
    const y = rowTop(g, price) + g.rowPx / 2;
    const across = await runThrough(ui, x, y, false);
    const down = await runThrough(ui, x, y, true);
    const where = `${size} at ${price}`;
    // The diameter, the ring's width included.
    assert.ok(Math.abs(across.length - 2 * radius) <= 3, `${where}: ${across.length} px across`);
    assert.ok(Math.abs(down.length - across.length) <= 1, `${where}: ${down.length} px down, ${across.length} across`);
    assert.ok(Math.abs(across.lo + across.hi) <= 2 && Math.abs(down.lo + down.hi) <= 2, `${where}: centred ${JSON.stringify([across, down])}`);
    const [r, gr, b] = across.centre;
    if (dir === 'up') assert.ok(gr > 2 * r && gr > 2 * b, `${where}: green, ${across.centre}`);
    if (dir === 'down') assert.ok(r > 2 * gr && r > 2 * b, `${where}: red, ${across.centre}`);
    if (dir === 'flat') assert.ok(Math.max(r, gr, b) - Math.min(r, gr, b) < 10, `${where}: grey, ${across.centre}`);
    assert.equal(across.edge.slice(0, 3).every((c) => c > 200), ringed, `${where}: ring ${across.edge}`);
    widths[size] = across.length;
  }
  assert.ok(widths[4000] > 1.7 * widths[1000] && widths[4000] < 2.3 * widths[1000], JSON.stringify(widths));

  // Five buckets on, a print makes its own column: the earlier bubbles move five columns left.
  await at(ui, 5);
  await fire(ui, 'trade-update', { time: '10:00:01', price: 9.9, size: 4000, exchange: 'NSDQ' });
  const moved = await runThrough(ui, x - 5 * g.colPx, rowTop(g, 10.05) + g.rowPx / 2, false);
  assert.ok(Math.abs(moved.lo + moved.hi) <= 2 && moved.length === widths[1000], JSON.stringify(moved));
});

// Both layers kept aside now, compared later with what they became: pixels that differ from the
// kept image moved left by `by` columns, left of the newest `fresh` columns.
const keep = (ui) => ui.page.evaluate(() => {
  window.__kept = ['heatmap', 'heatmap-marks'].map((id) => {
    const c = document.getElementById(id);
    return c.getContext('2d').getImageData(0, 0, c.width, c.height);
  });
});

const changedSinceKept = (ui, by, fresh) => ui.page.evaluate(([by, fresh]) => ['heatmap', 'heatmap-marks'].map((id, k) => {
  const c = document.getElementById(id);
  const now = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const was = window.__kept[k].data;
  // The heat layer's newest columns are at its right edge; the bubble layer runs past it.
  const edge = document.getElementById('heatmap').width - fresh;
  let outside = 0;
  let inside = 0;
  for (let y = 0; y < c.height; y++) {
    for (let x = 0; x < c.width; x++) {
      const i = (y * c.width + x) * 4;
      const j = (y * c.width + x + by) * 4;
      const same = x + by < c.width && now[i] === was[j] && now[i + 1] === was[j + 1] && now[i + 2] === was[j + 2] && now[i + 3] === was[j + 3];
      if (x < edge) outside += same ? 0 : 1;
      else inside += same ? 0 : 1;
    }
  }
  return { outside, inside };
}), [by, fresh]);

test('a frame draws one new column and moves the rest left by one; a burst within the bucket redraws only the newest', async (t) => {
  const ui = await openHeat(open, t);
  for (let n = 0; n <= 20; n++) {
    await at(ui, n);
    await fire(ui, 'depth-update', ladder({ '9.95': 100 * n }));
    if (n % 4 === 0) await fire(ui, 'trade-update', { time: '10:00:00', price: 9.99 + n / 100, size: 500 + n * 100, exchange: 'NSDQ' });
  }
  // Counts what is drawn from here on.
  await ui.page.evaluate(() => {
    window.__puts = [];
    const put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function (image, ...rest) {
      window.__puts.push(image.width);
      return put.call(this, image, ...rest);
    };
  });
  const g = await geometry(ui);

  const cases = [
    // [bucket, the frame, columns it moves the rest by, why]
    [21, ladder({ '9.95': 2100 }), 1, 'the next bucket'],
    [21, ladder({ '9.95': 2100, '9.96': 5 }), 0, 'a burst within the same bucket'],
    [22, ladder({ '9.95': 2200 }), 1, 'the next bucket again'],
  ];
  for (const [bucket, frame, by, why] of cases) {
    await keep(ui);
    await ui.page.evaluate(() => { window.__puts.length = 0; });
    await at(ui, bucket);
    await fire(ui, 'depth-update', frame);
    const [heat, marks] = await changedSinceKept(ui, by * g.colPx, g.colPx);
    assert.deepEqual([heat.outside, marks.outside], [0, 0], `${why}: pixels changed outside the newest column`);
    assert.ok(heat.inside > 0, `${why}: the newest column is drawn`);
    assert.deepEqual(await ui.page.evaluate(() => window.__puts), [g.colPx], `${why}: images put`);
  }
});

test('memory stays within the columns shown, however many frames and prints come', async (t) => {
  const ui = await openHeat(open, t);
  const g0 = await geometry(ui);
  assert.equal(g0.capacity, g0.columns + 1);
  const seen = await ui.page.evaluate(async (bucketMs) => {
    const Q = window.Quorvane;
    const stored = [];
    const frame = (n) => ({ bids: [{ price: 10 + (n % 7) / 100, exchanges: [['NSDQ', 100 + n]] }],
      asks: [{ price: 10.1 + (n % 5) / 100, exchanges: [['ARCA', 100]] }], best_bid: 10 + (n % 7) / 100, best_ask: 10.1 + (n % 5) / 100 });
    for (let n = 0; n < 10000; n++) {
      window.__now += bucketMs;
      window.__test.fire('depth-update', frame(n));
      for (let k = 0; k < 3; k++) window.__test.fire('trade-update', { time: '10:00:00', price: 10 + k / 100, size: 100, exchange: 'X' });
      await null;
      if (n % 1000 === 999) stored.push(Q.heatmapGeometry().stored);
    }
    // A burst inside one bucket: one column, its bubbles capped.
    for (let n = 0; n < 10000; n++) {
      window.__test.fire('depth-update', frame(n));
      window.__test.fire('trade-update', { time: '10:00:00', price: 10 + (n % 500) / 100, size: 100, exchange: 'X' });
    }
    await null;
    return { stored, after: Q.heatmapGeometry() };
  }, g0.bucketMs);
  assert.deepEqual(seen.stored, Array(10).fill(g0.columns));
  assert.equal(seen.after.stored, g0.columns);
  assert.equal(seen.after.capacity, g0.capacity);
  assert.ok(seen.after.bubbles <= 3 * (g0.columns - 1) + 32, `${seen.after.bubbles} bubbles`);
});

test('bad input is drawn sensibly and never throws', async (t) => {
  const ui = await openHeat(open, t);
  await fire(ui, 'depth-update', ladder());
  const g = await geometry(ui);
  const cases = [
    // [frame or prints, the cells to check in the newest column as [price, colour or test], why]
    [{}, [[10.0, BACKGROUND], [10.01, BACKGROUND]], 'no levels at all'],
    [null, [[10.0, BACKGROUND]], 'no payload'],
    [{ bids: 'x', asks: [null, 7, { price: 'a' }, { price: 10.01, exchanges: 'x' }] }, [[10.01, BACKGROUND]], 'malformed levels'],
    [book([[10.05, 1000]], [[10.0, 1000]]), [[10.05, (c) => lum(c) > lum(BACKGROUND)], [10.0, (c) => lum(c) > lum(BACKGROUND)],
      [10.04, BACKGROUND]], 'a crossed book: both sides drawn'],
    [book([[10.0, 0], [9.99, -5], [9.98, NaN]], [[10.01, 1e12]]), [[10.0, BACKGROUND], [9.99, BACKGROUND], [9.98, BACKGROUND],
      [10.01, TOP_COLOUR]], 'sizes of 0, below 0, not a number and in the trillions'],
    [book([[10.0, 1000], [99999, 1000], [1e12, 1000], [-3, 1000]], [[10.01, 1000]], { best_bid: 10.0 }),
      [[10.0, (c) => lum(c) > lum(BACKGROUND)]], 'prices far outside the view'],
  ];
  for (const [i, [frame, cells, why]] of cases.entries()) {
    await at(ui, i + 1);
    await fire(ui, 'depth-update', frame);
    const now = await geometry(ui);
    assert.equal(now.topRow, g.topRow, `${why}: no re-centre`);
    for (const [price, want] of cells) {
      const got = await cell(ui, now, 0, price);
      if (typeof want === 'function') assert.ok(want(got), `${why}: ${price} drawn as ${got}`);
      else assert.deepEqual(got, want, `${why}: ${price}`);
    }
  }
  // Far prices leave no trace: the newest column's drawn pixels are those of its two levels.
  const drawnRows = await ui.page.evaluate((bg) => {
    const c = document.getElementById('heatmap');
    const d = c.getContext('2d').getImageData(c.width - 1, 0, 1, c.height).data;
    let n = 0;
    for (let y = 0; y < c.height; y++) if (d[y * 4] !== bg[0] || d[y * 4 + 1] !== bg[1] || d[y * 4 + 2] !== bg[2]) n++;
    return n;
  }, BACKGROUND);
  assert.equal(drawnRows, 2 * g.rowPx);

  const before = (await geometry(ui)).bubbles;
  for (const p of [{ price: null, size: 100 }, { price: 10, size: 0 }, { price: 10, size: -5 }, { price: 10, size: 'x' },
    { price: 1e9, size: 100 }, {}]) await fire(ui, 'trade-update', p);
  assert.equal((await geometry(ui)).bubbles, before, 'prints without a price or a size draw nothing');
  await fire(ui, 'trade-update', { time: '10:00:00', price: 10.0, size: 5e9, exchange: 'X' });
  const huge = await runThrough(ui, g.width - 1, rowTop(g, 10.0) + g.rowPx / 2, false);
  assert.ok(huge.length <= 2 * 16 + 3, `a print in the billions is a bounded bubble: ${huge.length} px`);
});

test('the pointer reads out time, price and size; the view re-centres when the mid leaves its middle half, or on a double-click', async (t) => {
  const ui = await openHeat(open, t);
  await fire(ui, 'depth-update', ladder({ '9.99': 250 }));
  await fire(ui, 'trade-update', { time: '10:00:00', price: 9.99, size: 300, exchange: 'NSDQ' });
  let g = await geometry(ui);
  const box = await ui.page.locator('#heatmap').boundingBox();
  await ui.page.mouse.move(box.x + box.width - 0.5, box.y + rowTop(g, 9.99) + 1);
  await ui.page.waitForSelector('#heatmap-tip', { state: 'visible' });
  const expected = await ui.page.evaluate(() => {
    const g = window.Quorvane.heatmapGeometry();
    const d = new Date(g.newestBucket * g.bucketMs);
    const pad = (n) => String(n).padStart(2, '0');
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  });
  assert.equal(await ui.text('heatmap-tip'), `${expected}  9.99  size 250  traded 300`);
  const tip = await ui.page.locator('#heatmap-tip').boundingBox();
  assert.ok(tip.x >= box.x && tip.x + tip.width <= box.x + box.width + 0.5, 'the readout stays in the panel');
  await ui.page.mouse.move(box.x + 2, box.y + rowTop(g, 9.99) + 1);
  assert.equal(await ui.visible('heatmap-tip'), false, 'nothing kept that far back');

  // The mid a few rows off: still in the middle half, no re-centre.
  const shifted = (ticks) => {
    const f = ladder();
    const move = (l) => ({ ...l, price: Math.round((l.price + ticks / 100) * 100) / 100 });
    return { ...f, bids: f.bids.map(move), asks: f.asks.map(move), best_bid: 10 + ticks / 100, best_ask: 10.01 + ticks / 100 };
  };
  const centreRow = (geo) => geo.topRow - Math.floor(geo.rows / 2);
  const first = centreRow(g);
  await at(ui, 1);
  await fire(ui, 'depth-update', shifted(5));
  g = await geometry(ui);
  assert.equal(centreRow(g), first);
  await ui.page.dblclick('#heatmap-marks', { position: { x: 10, y: 10 } });
  g = await geometry(ui);
  assert.equal(centreRow(g), first + 5, 'a double-click re-centres on the mid at once');
  // Past a quarter of the view's rows from the centre: re-centred on the new mid.
  const far = Math.floor(g.rows / 4) + 6;
  await at(ui, 2);
  await fire(ui, 'depth-update', shifted(5 + far));
  g = await geometry(ui);
  assert.equal(centreRow(g), first + 5 + far);
  assert.deepEqual(await cell(ui, g, 0, 10 + (5 + far) / 100, Math.floor(g.rowPx / 2)), BID_LINE);
});

// A replay's columns stand at the recording's time, paced by its speed, not at the page's: frames
// that came before the replay's first status (at the page's time) are dropped once it is known.
test('in a replay, time across is the recording\'s', async (t) => {
  const ui = await openHeat(open, t);
  await ui.page.evaluate(() => window.Quorvane.setHeatmapClock(null));
  const start = '2026-12-16T14:30:00.000Z';
  const status = (position, playing = false) => ({
    symbol: 'ABAT', transport: 'ws', start, duration_ms: 3_600_000, position_ms: position, speed: 16, playing, ended: false,
  });
  const g = await geometry(ui);
  const bucketAt = (position) => Math.floor((Date.parse(start) + position) / g.bucketMs);

  await fire(ui, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'replay' });
  await fire(ui, 'depth-update', ladder());
  assert.ok((await geometry(ui)).newestBucket > bucketAt(3_600_000), 'before its status: the page\'s time');
  await fire(ui, 'replay-status', { ...status(600_000), reset: true });
  await fire(ui, 'depth-update', ladder());
  let seen = await geometry(ui);
  assert.equal(seen.newestBucket, bucketAt(600_000));
  assert.equal(seen.stored, 1, 'the column of the page\'s time is gone');

  await fire(ui, 'replay-status', status(600_000 + 10 * g.bucketMs));
  await fire(ui, 'depth-update', ladder());
  seen = await geometry(ui);
  assert.equal(seen.newestBucket, bucketAt(600_000) + 10);
  assert.equal(seen.stored, 2);

  // Playing at 16x, a page's second is 16 s of the recording.
  await fire(ui, 'replay-status', status(900_000, true));
  await ui.page.waitForTimeout(250);
  await fire(ui, 'depth-update', ladder());
  seen = await geometry(ui);
  const lo = bucketAt(900_000 + 16 * 250);
  assert.ok(seen.newestBucket >= lo && seen.newestBucket <= bucketAt(900_000 + 16 * 2000),
    `${seen.newestBucket} from ${lo}`);
});
