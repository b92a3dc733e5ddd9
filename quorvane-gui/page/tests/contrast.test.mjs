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
