// Every text on the ladder's level colours and on the tape's rows reads at a contrast ratio of
// at least 4.5:1 (WCAG AA), computed from the colours the page actually renders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();

const MIN_RATIO = 4.5;

// Runs in the page: for every cell with text under the selector, its ratio of text colour to
// the colour under it, which is every background from the cell up to the first opaque one,
// laid over each other.
function contrasts(selector) {
  const rgba = (css) => {
    const m = /rgba?\(([^)]*)\)/.exec(css);
    if (!m) throw new Error('unexpected colour ' + css);
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
  const channel = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const backgroundOf = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    // Under a page without an opaque background lies the dark canvas.
    let colour = [0, 0, 0];
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  return [...document.querySelectorAll(selector)].filter((cell) => cell.textContent !== '').map((cell) => {
    const bg = backgroundOf(cell);
    const fg = over(rgba(getComputedStyle(cell).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const row = cell.parentElement;
    return {
      row: row.sectionRowIndex,
      rowClass: row.className,
      cellClass: cell.className,
      text: cell.textContent,
      ratio: (hi + 0.05) / (lo + 0.05),
    };
  });
}

function assertReadable(results, where) {
  assert.ok(results.length > 0, where);
  const low = results.filter((r) => !(r.ratio >= MIN_RATIO))
    .map((r) => `${r.rowClass} > ${r.cellClass} "${r.text}": ${r.ratio.toFixed(2)}`);
  assert.deepEqual(low, [], where);
}

test('prices, sizes, exchange codes and the separator on every level colour, marked or not', async (t) => {
  const ui = await open(t, { replies: { get_view_settings: { value: { orderThreshold: 1000, printThreshold: 0, staleAfterMs: 0 } } } });
  // Each level: an unmarked size, a marked one and a "huge" one on each side, and an exchange
  // with an empty name (shown as L1).
  const side = (best, step) => Array.from({ length: 6 }, (_, i) =>
    level(Math.round((best + step * i) * 100) / 100, ['NSDQ', 999], ['ARCA', 1000], ['', 2000]));
  await ui.fire('depth-update', depthFrame({ bids: side(187.25, -0.01), asks: side(12345.67, 0.01) }));

  const results = await ui.page.evaluate(contrasts, '#book-body td');
  for (let i = 0; i < 6; i++) {
    const own = results.filter((r) => r.rowClass === `price-color-${i}`);
    const classes = new Set(own.flatMap((r) => r.cellClass.split(' ')));
    for (const cls of ['size', 'exch', 'price', 'sep', 'big-order', 'huge']) {
      assert.ok(classes.has(cls), `price-color-${i} has a ${cls} cell`);
    }
    assert.ok(own.some((r) => r.text === 'L1'), `price-color-${i} shows L1`);
    assertReadable(own, `price-color-${i}`);
  }
});

test('every cell of up, down and flat tape rows, marked or not', async (t) => {
  const ui = await open(t, { replies: { get_view_settings: { value: { orderThreshold: 0, printThreshold: 1000, staleAfterMs: 0 } } } });
  // Flat, up and down at each of three sizes: unmarked, marked and "huge".
  let price = 187.25;
  for (const size of [999, 1000, 2000]) {
    for (const step of [0, 0.01, -0.02]) {
      price = Math.round((price + step) * 100) / 100;
      await ui.fire('trade-update', { time: '09:30:01', price, size, exchange: 'NSDQ' });
    }
  }
  const results = await ui.page.evaluate(contrasts, '#tas-body td');
  // A row's direction is the class of its price and size cells; its marks are the row's own.
  const rows = [];
  for (const r of results) (rows[r.row] ||= []).push(r);
  const kinds = new Set(rows.map((cells) => `${cells[1].cellClass}|${cells[0].rowClass}`));
  for (const direction of ['tas-up', 'tas-down', 'tas-flat']) {
    for (const mark of ['', 'big-print', 'big-print huge']) {
      assert.ok(kinds.has(`${direction}|${mark}`), `a ${direction} row marked "${mark}"`);
    }
  }
  assert.ok(rows.every((cells) => cells.length === 4), 'every row has four cells with text');
  assertReadable(results, 'tape');
});

test('the replay badge, the transport bar and the notice line', async (t) => {
  const ui = await open(t, { timezoneId: 'UTC', replies: { choose_recording: { value: '/x.qvr' }, open_recording: { error: 'Cannot open /x.qvr: not a recording' },
    get_view_settings: { value: { timeZone: 'local' } } } });
  await ui.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'replay' });
  await ui.fire('replay-status', { symbol: 'ABAT', transport: 'quic', start: '2026-12-16T11:32:07.496Z', duration_ms: 60_000,
    position_ms: 60_000, speed: 1, playing: false, ended: true });
  await ui.page.click('#replay-btn');
  await ui.page.waitForSelector('#notice', { state: 'visible' });
  const results = await ui.page.evaluate(contrasts, '#replay-badge, #replay-bar > span, #replay-play, #notice-text');
  assert.deepEqual(results.map((r) => r.text.split(' ')[0]).sort(), ['/', '11:33:07', 'Cannot', 'REPLAY', 'Replay', '\u21BB'].sort());
  assertReadable(results, 'replay');
});

test('alert prices on every level colour, touched or not, the heatmap readout and the footer\'s alert line', async (t) => {
  const bids = Array.from({ length: 6 }, (_, i) => Math.round((187.25 - i / 100) * 100) / 100);
  const ui = await open(t, {
    viewport: { width: 1100, height: 800 },
    state: { connected: true, symbol: 'ABAT' },
    replies: { get_view_settings: { value: { orderThreshold: 0, printThreshold: 0, staleAfterMs: 0, heatmapVisible: true,
      alerts: { ABAT: [...bids, 187.26] } } } },
  });
  const side = (prices) => prices.map((p) => level(p, ['NSDQ', 100]));
  await ui.fire('depth-update', depthFrame({ bids: side(bids), asks: side([187.26, 187.27]), best_bid: 187.25, best_ask: 187.26 }));
  const cells = await ui.page.evaluate(contrasts, '#book-body td.alert-price');
  for (let i = 0; i < 6; i++) assert.ok(cells.some((r) => r.rowClass === `price-color-${i}`), `price-color-${i} has an alert`);
  assert.deepEqual(cells.filter((r) => r.cellClass.includes('alert-hit')).map((r) => r.text), ['187.25', '187.26']);
  assertReadable(cells, 'alert prices');

  // Beside the ladder, over the lane of the best bid's row.
  const box = await ui.page.locator('#heatmap').boundingBox();
  const [[top, bottom]] = await ui.page.evaluate(() => window.Quorvane.heatmapSpans(187.25));
  await ui.page.mouse.move(box.x + box.width - 1, box.y + (top + bottom) / 2);
  await ui.page.waitForSelector('#heatmap-tip', { state: 'visible' });
  const texts = await ui.page.evaluate(contrasts, '#heatmap-tip, #view-status');
  assert.deepEqual(texts.map((r) => /^\d\d:\d\d:\d\d  187\.\d\d  size/.test(r.text) || r.text.startsWith('Alert ABAT 187.26')), [true, true],
    JSON.stringify(texts.map((r) => r.text)));
  assertReadable(texts, 'heatmap readout and footer');
});
