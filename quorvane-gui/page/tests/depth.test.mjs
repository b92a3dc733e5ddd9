// What one "depth-update" frame draws: the ladder, top of book, footer and statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();
const SEP = '\u2502';

test('prices, spread and volume formats', async (t) => {
  const ui = await open(t);
  const cases = [
    // [best_bid, tob-bid text]
    [0.5, '0.5000'],
    [12.3456, '12.35'],
    [1, '1.00'],
    [0.99994, '0.9999'],
  ];
  for (const [price, shown] of cases) {
    await ui.fire('depth-update', depthFrame({ best_bid: price }));
    assert.equal(await ui.text('tob-bid'), shown, `price ${price}`);
  }

  const volumes = [
    [1240000, '1.2M'],
    [1000000, '1.0M'],
    [12345, '12K'],
    [1000, '1K'],
    [999, '999'],
  ];
  for (const [volume, shown] of volumes) {
    await ui.fire('depth-update', depthFrame({ total_volume: volume }));
    assert.equal(await ui.text('stat-vol'), shown, `volume ${volume}`);
  }

  await ui.fire('depth-update', depthFrame({ spread: 0.5, update_count: 42, best_ask: 2.5 }));
  assert.equal(await ui.text('tob-spread'), '0.5000');
  assert.equal(await ui.text('tob-ask'), '2.50');
  assert.equal(await ui.text('spread-display'), 'Spread: $0.5000');
  assert.equal(await ui.text('update-count'), 'Updates: 42');

  await ui.fire('depth-update', depthFrame({ spread: 1.25 }));
  assert.equal(await ui.text('tob-spread'), '1.2500');
  assert.equal(await ui.text('spread-display'), 'Spread: $1.25');

  await ui.fire('depth-update', depthFrame({ spread: null, best_bid: null, best_ask: null }));
  assert.equal(await ui.text('tob-spread'), '--');
  assert.equal(await ui.text('tob-bid'), '--');
  assert.equal(await ui.text('tob-ask'), '--');
  assert.equal(await ui.text('spread-display'), 'Spread: --');
});

test('ladder rows: one per exchange of the longer side, prices on the first row only', async (t) => {
  const ui = await open(t);
  await ui.fire('depth-update', depthFrame({
    bids: [
      level(10.0, ['NSDQ', 300], ['', 200], ['ARCA', 100]),
      level(9.99, ['BATS', 50]),
    ],
    asks: [
      level(10.01, ['EDGX', 400]),
      level(10.02, ['IEX', 60], ['NSDQ', 70]),
      level(0.5),
    ],
  }));
  assert.deepEqual(await ui.ladder(), [
    ['price-color-0', ['300', 'NSDQ', '10.00', SEP, '10.01', 'EDGX', '400']],
    ['price-color-0', ['200', 'L1', '', SEP, '', '', '']],
    ['price-color-0', ['100', 'ARCA', '', SEP, '', '', '']],
    ['price-color-1', ['50', 'BATS', '9.99', SEP, '10.02', 'IEX', '60']],
    ['price-color-1', ['', '', '', SEP, '', 'NSDQ', '70']],
    // A level with no exchanges still takes a row; the missing bid level leaves its cells empty.
    ['price-color-2', ['', '', '', SEP, '0.5000', '', '']],
  ]);
});

test('level colours cycle through six classes', async (t) => {
  const ui = await open(t);
  const bids = Array.from({ length: 11 }, (_, i) => level(100 - i, ['X', 1]));
  await ui.fire('depth-update', depthFrame({ bids, asks: [] }));
  const classes = (await ui.ladder()).map(([cls]) => cls);
  assert.deepEqual(classes, [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4].map((i) => `price-color-${i}`));
});

test('each frame replaces the ladder rather than adding to it', async (t) => {
  const ui = await open(t);
  await ui.fire('depth-update', depthFrame({ bids: [level(10, ['A', 1]), level(9, ['B', 2])] }));
  await ui.fire('depth-update', depthFrame({ bids: [level(11, ['C', 3])], asks: [] }));
  assert.deepEqual(await ui.ladder(), [['price-color-0', ['3', 'C', '11.00', SEP, '', '', '']]]);
  await ui.fire('depth-update', depthFrame({ bids: [], asks: [] }));
  assert.deepEqual(await ui.ladder(), []);
});

test('statistics text and classes', async (t) => {
  const ui = await open(t);
  const cases = [
    // [payload fields, element id, text, class]
    [{ pressure: 1.05 }, 'stat-pressure', '1.05', ''],
    [{ pressure: 1.0501 }, 'stat-pressure', '1.05', 'stat-bull'],
    [{ pressure: 0.95 }, 'stat-pressure', '0.95', ''],
    [{ pressure: 0.9 }, 'stat-pressure', '0.90', 'stat-bear'],
    [{ pressure_z: null }, 'stat-zscore', '--', ''],
    [{ pressure_z: 0 }, 'stat-zscore', '+0.00', ''],
    [{ pressure_z: 1 }, 'stat-zscore', '+1.00', ''],
    [{ pressure_z: 1.5 }, 'stat-zscore', '+1.50', 'stat-bull'],
    [{ pressure_z: -1.234 }, 'stat-zscore', '-1.23', 'stat-bear'],
    [{ cum100: 0 }, 'stat-cum100', '+0.0', ''],
    [{ cum100: 0.5 }, 'stat-cum100', '+0.5', ''],
    [{ cum20: 0.76 }, 'stat-cum20', '+0.8', 'stat-bull'],
    [{ cum5: -0.51 }, 'stat-cum5', '-0.5', 'stat-bear'],
    [{ upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', ''],
    [{ upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', 'stat-bull'],
    [{ upticks: 8, downticks: 4 }, 'stat-ticks', '\u21918 \u21934', 'stat-bull'],
    [{ upticks: 1, downticks: 4 }, 'stat-ticks', '\u21911 \u21934', 'stat-bear'],
    [{ upticks: 2, downticks: 4 }, 'stat-ticks', '\u21912 \u21934', ''],
  ];
  for (const [fields, id, text, cls] of cases) {
    await ui.fire('depth-update', depthFrame(fields));
    const what = JSON.stringify(fields);
    assert.equal(await ui.text(id), text, what);
    assert.equal(await ui.className(id), cls, what);
  }
});

test('volume and VWAP keep their last text while the frame carries zero', async (t) => {
  const ui = await open(t);
  await ui.fire('depth-update', depthFrame({ total_volume: 2500000, vwap: 12.3456 }));
  assert.equal(await ui.text('stat-vol'), '2.5M');
  assert.equal(await ui.text('stat-vwap'), '12.35');
  await ui.fire('depth-update', depthFrame({ total_volume: 0, vwap: 0 }));
  assert.equal(await ui.text('stat-vol'), '2.5M');
  assert.equal(await ui.text('stat-vwap'), '12.35');
  await ui.fire('depth-update', depthFrame({ vwap: 0.42 }));
  assert.equal(await ui.text('stat-vwap'), '0.4200');
});
