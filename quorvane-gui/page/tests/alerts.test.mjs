// Price alerts: set and cleared from the ladder, kept by symbol, shown on the ladder and the
// heatmap, listed in the dialog, and told once per touch of the best bid or ask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';
import { SYMBOL, book, geometry, installFakeAudio, openHeat, rowTop } from './view_fixtures.mjs';

const open = usePages();

// Five levels a side around 10.00 / 10.01.
const around = (bid = 10.0, ask = 10.01) => book(
  Array.from({ length: 5 }, (_, i) => [Math.round((bid - i / 100) * 100) / 100, 100]),
  Array.from({ length: 5 }, (_, i) => [Math.round((ask + i / 100) * 100) / 100, 100]),
);

const priceCell = (side, row) => `#book-body tr:nth-child(${row}) td.${side}.price`;
const markedPrices = (ui) => ui.page.$$eval('#book-body td.alert-price', (tds) => tds.map((td) => td.textContent + (td.classList.contains('alert-hit') ? '!' : '')));
const sentAlerts = async (ui) => (await ui.calls('update_view_settings')).map((c) => c.args.alerts);
const heatLines = (ui) => ui.page.$$eval('#heatmap-alerts .heat-alert', (ls) => ls.filter((l) => !l.hidden).map((l) => ({ price: Number(l.dataset.price), top: parseFloat(l.style.top), flash: l.classList.contains('flash') })));

test('a right-click on a ladder price sets an alert there, on its row and across the heatmap, saved with every symbol\'s; again clears it', async (t) => {
  const ui = await openHeat(open, t, { view: { alerts: { XYZ: [5.5] } } });
  await ui.fire('depth-update', around());
  await ui.page.click(priceCell('ask', 3), { button: 'right' });
  assert.deepEqual(await markedPrices(ui), ['10.03']);
  assert.deepEqual(await sentAlerts(ui), [{ XYZ: [5.5], [SYMBOL]: [10.03] }]);
  const g = await geometry(ui);
  assert.deepEqual(await heatLines(ui), [{ price: 10.03, top: rowTop(g, 10.03) + g.rowPx / 2, flash: false }]);
  assert.equal(await ui.text('view-status'), 'Alert set at 10.03 for ABAT');
  // It stays on the row through the frames that follow.
  await ui.fire('depth-update', around(9.99, 10.0));
  assert.deepEqual(await markedPrices(ui), ['10.03']);

  await ui.page.click(priceCell('ask', 5), { button: 'right' });
  assert.deepEqual(await markedPrices(ui), ['10.03', '10.04']);
  assert.deepEqual((await sentAlerts(ui)).at(-1), { XYZ: [5.5], [SYMBOL]: [10.03, 10.04] });
  await ui.page.click(priceCell('ask', 4), { button: 'right' });
  assert.deepEqual(await markedPrices(ui), ['10.04']);
  assert.equal(await ui.text('view-status'), 'Alert cleared at 10.03 for ABAT');
  await ui.page.click(priceCell('ask', 5), { button: 'right' });
  assert.deepEqual((await sentAlerts(ui)).at(-1), { XYZ: [5.5] });
  assert.deepEqual(await markedPrices(ui), []);
  assert.deepEqual(await heatLines(ui), []);
});

test('A with the pointer on a price sets or clears the alert there; not while typing, nor off the ladder', async (t) => {
  const ui = await openHeat(open, t);
  await ui.fire('depth-update', around());
  await ui.page.hover(priceCell('bid', 2));
  await ui.page.keyboard.press('a');
  assert.deepEqual(await markedPrices(ui), ['9.99']);
  // The size beside the price is on the same side and level.
  await ui.page.hover('#book-body tr:nth-child(2) td.bid.size');
  await ui.page.keyboard.press('a');
  assert.deepEqual(await markedPrices(ui), []);

  await ui.page.hover(priceCell('ask', 1));
  await ui.page.focus('#symbol-input');
  await ui.page.keyboard.press('a');
  await ui.blur();
  await ui.page.mouse.move(1, 1);
  await ui.page.keyboard.press('a');
  assert.deepEqual(await markedPrices(ui), []);
  assert.deepEqual(await sentAlerts(ui), [{ [SYMBOL]: [9.99] }, {}]);
});

test('a refused save takes the alert back and says why in the footer', async (t) => {
  const error = 'Alerts: a price must be a number above 0, got 0';
  const ui = await openHeat(open, t, { replies: { update_view_settings: { error } } });
  await ui.fire('depth-update', around());
  await ui.page.click(priceCell('bid', 1), { button: 'right' });
  await ui.settleMicrotasks();
  assert.deepEqual(await markedPrices(ui), []);
  assert.equal(await ui.text('view-status'), 'Alerts not saved: ' + error);
  assert.equal(await ui.visible('view-status'), true);
});

test('a touch of the best bid or ask is told once, with a flash, a line in the footer and the tone; a move away arms it again', async (t) => {
  const ui = await openHeat(open, t, { view: { alerts: { [SYMBOL]: [10.05], XYZ: [10.02] }, soundVolume: 50 } });
  await ui.page.evaluate(installFakeAudio);
  const tones = () => ui.page.evaluate(() => window.__audio.notes.filter((n) => n.hz === 880).length);
  const cases = [
    // [best bid, best ask, touches told so far, why]
    [10.0, 10.07, 0, 'first seen on one side'],
    [10.01, 10.06, 0, 'nearer'],
    [10.02, 10.05, 1, 'the ask at the price'],
    [10.03, 10.05, 1, 'still there: told once'],
    [10.04, 10.06, 1, 'away again'],
    [10.05, 10.06, 2, 'the bid at the price'],
    [10.06, 10.07, 2, 'through it, from at to above'],
    [10.03, 10.04, 3, 'a gap down across it'],
    [null, null, 3, 'an empty book'],
    [10.1, 10.11, 4, 'back above it after the empty book: crossed'],
    [10.1, 10.11, 4, 'unchanged'],
  ];
  for (const [bid, ask, told, why] of cases) {
    await ui.fire('depth-update', { ...around(bid ?? 10, ask ?? 10.01), best_bid: bid, best_ask: ask });
    assert.equal(await tones(), told, why);
  }
  assert.match(await ui.text('view-status'), /^Alert ABAT 10\.05: best bid and ask reached it$/);
  // The touch shows on the heatmap's line and the ladder's row, while it flashes.
  assert.deepEqual((await heatLines(ui)).map((l) => l.flash), [true]);
  await ui.fire('depth-update', { ...around(10.05, 10.06), best_bid: 10.09, best_ask: 10.1 });
  assert.deepEqual(await markedPrices(ui), ['10.05!']);
});

test('a touch again while the line still flashes flashes it for its whole time again', async (t) => {
  const ui = await openHeat(open, t, { fakeClock: true, view: { alerts: { [SYMBOL]: [10.05] } } });
  const flashing = async () => (await heatLines(ui)).map((l) => l.flash);
  // [best bid, best ask, then how long the clock runs, whether the line flashes after, why]
  const steps = [
    [10.0, 10.07, 0, [false], 'first seen on one side'],
    [10.02, 10.05, 2000, [true], 'touched'],
    [10.03, 10.06, 0, [true], 'away again, still flashing'],
    [10.04, 10.05, 1500, [true], 'touched again: past the first touch\'s flash, within the second\'s'],
    [10.04, 10.06, 1600, [false], 'the second touch\'s flash is over'],
  ];
  for (const [bid, ask, ms, want, why] of steps) {
    await ui.fire('depth-update', { ...around(bid, ask), best_bid: bid, best_ask: ask });
    if (ms) await ui.page.clock.runFor(ms);
    assert.deepEqual(await flashing(), want, why);
  }
});

test('an alert first seen at the price is told at once; another symbol\'s alerts neither show nor fire', async (t) => {
  const ui = await openHeat(open, t, { view: { alerts: { [SYMBOL]: [10.0], XYZ: [10.01] }, soundVolume: 50 } });
  await ui.page.evaluate(installFakeAudio);
  await ui.fire('depth-update', around());
  assert.equal(await ui.page.evaluate(() => window.__audio.notes.filter((n) => n.hz === 880).length), 1);
  assert.deepEqual(await markedPrices(ui), ['10.00!']);
  assert.deepEqual((await heatLines(ui)).map((l) => l.price), [10.0]);

  // The session moves to XYZ: its alert, not ABAT's.
  await ui.fire('connection-status', { connected: true, symbol: 'XYZ', ibkr_rows: 0, protocol: 'ws' });
  await ui.fire('depth-update', around(9.98, 10.02));
  assert.deepEqual(await markedPrices(ui), []);
  assert.deepEqual((await heatLines(ui)).map((l) => l.price), [10.01]);
  await ui.fire('depth-update', around(10.0, 10.01));
  assert.equal(await ui.page.evaluate(() => window.__audio.notes.filter((n) => n.hz === 880).length), 2);
  assert.deepEqual(await markedPrices(ui), ['10.01!']);
});

test('the dialog lists every symbol\'s alerts with a remove button each; Save sends what is left, Cancel keeps them all', async (t) => {
  const alerts = { [SYMBOL]: [10.05, 9.5], XYZ: [0.1234] };
  const ui = await openHeat(open, t, { view: { alerts } });
  const listed = () => ui.page.$$eval('#settings-alerts .alert-row span', (s) => s.map((e) => e.textContent));
  const openDialog = async () => {
    await ui.page.click('#settings-btn');
    await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  };
  await openDialog();
  assert.deepEqual(await listed(), ['ABAT 9.50', 'ABAT 10.05', 'XYZ 0.1234']);
  await ui.page.getByRole('button', { name: 'Remove the alert at 10.05 for ABAT' }).click();
  await ui.page.getByRole('button', { name: 'Remove the alert at 0.1234 for XYZ' }).click();
  assert.deepEqual(await listed(), ['ABAT 9.50']);
  await ui.page.click('#settings-cancel');
  assert.deepEqual(await ui.calls('save_view_settings'), []);

  await openDialog();
  assert.deepEqual(await listed(), ['ABAT 9.50', 'ABAT 10.05', 'XYZ 0.1234']);
  await ui.page.getByRole('button', { name: 'Remove the alert at 9.50 for ABAT' }).click();
  await ui.page.click('#settings-save');
  await ui.page.waitForSelector('#settings-overlay', { state: 'hidden' });
  assert.deepEqual((await ui.calls('save_view_settings')).map((c) => c.args.alerts), [{ [SYMBOL]: [10.05], XYZ: [0.1234] }]);
  // In force at once: the ladder marks only what is left.
  await ui.fire('depth-update', book([[9.5, 100]], [[10.05, 100]]));
  assert.deepEqual(await markedPrices(ui), ['10.05!']);
});
