// A feed far faster than the page can draw: the shell then hands over large batches, and the
// page must draw only their outcome (the newest frame, the newest 200 prints) and stay usable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();

const BATCHES = 100;
const PRINTS_PER_BATCH = 500;

test('bursts far beyond the drawing rate leave the newest state and a capped tape', async (t) => {
  const ui = await open(t);
  const frame = depthFrame({ bids: [level(10, ['A', 1])], asks: [] });
  // Each batch is what 50,000 messages a second (one print in ten) leave queued while the page
  // is busy for a tenth of a second: 500 prints with a depth frame among every 50.
  const tapeRows = await ui.page.evaluate(async ([batches, perBatch, frameTemplate]) => {
    const rows = [];
    for (let b = 0; b < batches; b++) {
      for (let i = 0; i < perBatch; i++) {
        const n = b * perBatch + i;
        window.__test.fire('trade-update', { time: `t${n}`, price: 10 + (n % 3) * 0.01, size: n, exchange: 'X' });
        if (i % 50 === 49) {
          const f = structuredClone(frameTemplate);
          f.update_count = n;
          f.bids[0].exchanges[0][1] = n;
          window.__test.fire('depth-update', f);
        }
      }
      await null;  // the end of the delivery: the page draws
      rows.push(document.getElementById('tas-body').rows.length);
    }
    return rows;
  }, [BATCHES, PRINTS_PER_BATCH, frame]);
  assert.ok(tapeRows.every((n) => n === 200), `tape rows after each batch: ${tapeRows}`);

  const last = BATCHES * PRINTS_PER_BATCH - 1;
  const tape = await ui.tape();
  assert.equal(tape[0].cells[0], `t${last}`, 'newest print on top');
  assert.equal(tape[199].cells[0], `t${last - 199}`);
  assert.equal(await ui.text('update-count'), `Updates: ${last}`, 'the newest frame is drawn');
  assert.equal((await ui.ladder())[0][1][0], String(last));

  // Still usable: a control answers at once.
  await ui.page.click('#settings-btn');
  assert.equal(await ui.visible('settings-overlay'), true);
});

test('prints delivered together are drawn in order with their own directions', async (t) => {
  const ui = await open(t);
  await ui.page.evaluate(() => {
    for (const [time, price] of [['a', 10], ['b', 11], ['c', 10.5], ['d', 10.5]]) {
      window.__test.fire('trade-update', { time, price, size: 1, exchange: 'X' });
    }
  });
  assert.deepEqual((await ui.tape()).map((r) => [r.cells[0], r.cls]), [
    ['d', 'tas-flat'],
    ['c', 'tas-down'],
    ['b', 'tas-up'],
    ['a', 'tas-flat'],
  ]);
});
