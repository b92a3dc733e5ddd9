// The view settings: large orders and prints marked against their thresholds, the stale-feed
// warning, and the dialog's View section that reads and saves them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();

const VIEW = { orderThreshold: 500, printThreshold: 1000, staleAfterMs: 5000 };
const VIEW_FIELD_IDS = ['settings-order-threshold', 'settings-print-threshold', 'settings-stale-after'];
const withView = (value) => ({ replies: { get_view_settings: { value } } });

const isOpen = (ui) => ui.visible('settings-overlay');
const viewFields = (ui) => Promise.all(VIEW_FIELD_IDS.map((id) => ui.page.inputValue('#' + id)));
const saveCommands = async (ui) => (await ui.calls()).map((c) => c.command).filter((c) => c.startsWith('save_'));

// The classes of the bid and ask size cells, row by row.
const sizeClasses = (ui) => ui.page.evaluate(() =>
  [...document.getElementById('book-body').rows].map((r) => [r.cells[0].className, r.cells[6].className]),
);

// The tape rows' own classes, newest first.
const tapeClasses = (ui) => ui.page.evaluate(() => [...document.getElementById('tas-body').rows].map((r) => r.className));

const print = (size, price = 10) => ({ time: '09:30:01', price, size, exchange: 'NSDQ' });

async function openDialog(ui) {
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
}

// [size, classes it adds] around a threshold; a missing size is never marked.
const around = (threshold, cls) => [
  [threshold - 1, ''],
  [threshold, cls],
  [2 * threshold - 1, cls],
  [2 * threshold, cls + ' huge'],
  [null, ''],
];

test('large orders are marked from the threshold on, on both sides, "huge" from twice it', async (t) => {
  const ui = await open(t, withView(VIEW));
  const cases = around(VIEW.orderThreshold, 'big-order');
  // The ask side takes the sizes in the opposite order, so that each row mixes two cases.
  const asks = [...cases].reverse();
  await ui.fire('depth-update', depthFrame({
    bids: [level(10, ...cases.map(([size], i) => ['B' + i, size]))],
    asks: [level(10.01, ...asks.map(([size], i) => ['A' + i, size]))],
  }));
  const expected = cases.map(([, cls], i) => [
    ('bid size ' + cls).trim(),
    ('ask size ' + asks[i][1]).trim(),
  ]);
  assert.deepEqual(await sizeClasses(ui), expected);
  // The sizes still read as before.
  const size = (s) => (s === null ? '' : String(s));
  assert.deepEqual((await ui.ladder()).map(([, cells]) => [cells[0], cells[6]]),
    cases.map(([s], i) => [size(s), size(asks[i][0])]));
});

test('large prints are marked from the threshold on, "huge" from twice it, whatever their direction', async (t) => {
  const ui = await open(t, withView(VIEW));
  const cases = around(VIEW.printThreshold, 'big-print');
  const prices = [10, 11, 10.5, 10.5, 9];
  for (const [i, [size]] of cases.entries()) await ui.fire('trade-update', print(size, prices[i]));
  assert.deepEqual(await tapeClasses(ui), cases.map(([, cls]) => cls).reverse());
  // The direction classes of the price and size cells are untouched.
  assert.deepEqual((await ui.tape()).map((r) => r.cls), ['tas-down', 'tas-flat', 'tas-down', 'tas-up', 'tas-flat']);
});

test('a threshold of 0, missing, negative or not loaded marks nothing', async (t) => {
  const cases = [
    // [get_view_settings reply, why]
    [{ value: { orderThreshold: 0, printThreshold: 0, staleAfterMs: 0 } }, 'zeros'],
    [{ value: null }, 'null reply'],
    [{ value: { orderThreshold: -5, printThreshold: null } }, 'negative and null'],
    [{ error: 'settings unreadable' }, 'failure'],
  ];
  for (const [reply, why] of cases) {
    const ui = await open(t, { replies: { get_view_settings: reply } });
    await ui.fire('depth-update', depthFrame({ bids: [level(10, ['A', 1], ['B', 1e6])], asks: [level(10.01, ['C', 1e6])] }));
    await ui.fire('trade-update', print(1e6));
    assert.deepEqual(await sizeClasses(ui), [['bid size', 'ask size'], ['bid size', 'ask size']], why);
    assert.deepEqual(await tapeClasses(ui), [''], why);
    if ('error' in reply) {
      assert.ok(ui.consoleErrors.some((m) => m.startsWith('get_view_settings failed:') && m.includes('settings unreadable')),
        ui.consoleErrors.join('\n'));
    }
  }
});

test('saved thresholds mark the ladder at once at its depth, and the prints already shown', async (t) => {
  const ui = await open(t);
  const bids = Array.from({ length: 30 }, (_, i) => level(100 - i, ['X', 100 * (i + 1)]));
  await ui.fire('depth-update', depthFrame({ bids, asks: [] }));
  await ui.page.$eval('#depth-slider', (el) => {
    el.value = '12';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  for (const size of [100, 300]) await ui.fire('trade-update', print(size));

  const save = async (order, prints) => {
    await openDialog(ui);
    await ui.page.fill('#settings-order-threshold', order);
    await ui.page.fill('#settings-print-threshold', prints);
    await ui.page.click('#settings-save');
    await ui.settleMicrotasks();
    assert.equal(await isOpen(ui), false);
  };
  await save('200', '300');
  const bidClasses = (await sizeClasses(ui)).map(([bid]) => bid);
  assert.equal(bidClasses.length, 12, 'the ladder keeps the depth the slider cut it to');
  assert.deepEqual(bidClasses.slice(0, 4), ['bid size', 'bid size big-order', 'bid size big-order', 'bid size big-order huge']);
  assert.deepEqual(await tapeClasses(ui), ['big-print', '']);
  await ui.fire('trade-update', print(600));
  assert.deepEqual(await tapeClasses(ui), ['big-print huge', 'big-print', '']);

  // Turned off, the marks go from what is shown too.
  await save('0', '0');
  assert.ok((await sizeClasses(ui)).every(([bid]) => bid === 'bid size'));
  assert.deepEqual(await tapeClasses(ui), ['', '', '']);
});

test('the stale warning counts up each second and goes on data, a new session or a disconnect', async (t) => {
  const ui = await open(t, { fakeClock: true });
  assert.equal(await ui.visible('feed-health'), false);
  await ui.fire('feed-health', { stale: true, quiet_ms: 5900 });
  assert.equal(await ui.visible('feed-health'), true);
  assert.equal(await ui.text('feed-health'), 'No market data for 5 s');
  await ui.page.clock.runFor(999);
  assert.equal(await ui.text('feed-health'), 'No market data for 5 s');
  await ui.page.clock.runFor(1);
  assert.equal(await ui.text('feed-health'), 'No market data for 6 s');
  await ui.page.clock.runFor(3000);
  assert.equal(await ui.text('feed-health'), 'No market data for 9 s');

  const clears = [
    ['feed-health', { stale: false, quiet_ms: 0 }],
    ['connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'ws' }],
    ['connection-status', { connected: false, symbol: 'SPY', ibkr_rows: 0, protocol: null }],
  ];
  for (const [name, payload] of clears) {
    await ui.fire('feed-health', { stale: true, quiet_ms: 2000 });
    assert.equal(await ui.text('feed-health'), 'No market data for 2 s', name);
    await ui.fire(name, payload);
    assert.equal(await ui.visible('feed-health'), false, name);
    await ui.page.clock.runFor(1000);
  }
  // Half a second out of step with the warnings before, so that a timer one of them left
  // running would write its own count between this one's.
  await ui.page.clock.runFor(500);
  await ui.fire('feed-health', { stale: true });
  assert.equal(await ui.text('feed-health'), 'No market data for 0 s');
  await ui.page.clock.runFor(1500);
  assert.equal(await ui.text('feed-health'), 'No market data for 1 s');
  await ui.page.clock.runFor(500);
  assert.equal(await ui.text('feed-health'), 'No market data for 2 s');
});

test('a reloaded page shows the stale warning of the running session; an event heard first is newer', async (t) => {
  const cases = [
    // [get_state fields, shown]
    [{ connected: true, feed_health: { stale: true, quiet_ms: 12_400 } }, 'No market data for 12 s'],
    [{ connected: true, feed_health: { stale: false, quiet_ms: 0 } }, null],
    [{ connected: true }, null],
    [{ connected: false, feed_health: { stale: true, quiet_ms: 12_400 } }, null],
  ];
  for (const [fields, shown] of cases) {
    const ui = await open(t, { state: { symbol: 'ABAT', ...fields } });
    assert.equal(await ui.visible('feed-health'), shown !== null, JSON.stringify(fields));
    if (shown) assert.equal(await ui.text('feed-health'), shown);
  }
  const ui = await open(t, { replies: { get_state: { hold: true } } });
  await ui.fire('feed-health', { stale: false, quiet_ms: 0 });
  await ui.settle('get_state', { value: { symbol: 'ABAT', connected: true, feed_health: { stale: true, quiet_ms: 9000 } } });
  await ui.settleMicrotasks();
  assert.equal(await ui.visible('feed-health'), false);
});

test('opening the dialog fills the view fields from get_view_settings', async (t) => {
  const ui = await open(t, withView({ orderThreshold: 1500, printThreshold: 250, staleAfterMs: 8000 }));
  await openDialog(ui);
  assert.deepEqual(await viewFields(ui), ['1500', '250', '8000']);
  assert.equal((await ui.calls('get_view_settings')).length, 2, 'once at start-up, once on opening');

  // A failure is logged; the dialog still opens, with the settings known from start-up.
  await ui.page.click('#settings-cancel');
  await ui.reply('get_view_settings', { error: 'settings unreadable' });
  await openDialog(ui);
  assert.ok(ui.consoleErrors.some((m) => m.startsWith('get_view_settings failed:') && m.includes('settings unreadable')),
    ui.consoleErrors.join('\n'));
  assert.deepEqual(await viewFields(ui), ['1500', '250', '8000']);

  // A back end without the settings answers null: all off.
  await ui.page.click('#settings-cancel');
  await ui.reply('get_view_settings', { value: null });
  await openDialog(ui);
  assert.deepEqual(await viewFields(ui), ['0', '0', '0']);
});

test('Save sends the view settings after the connection settings and closes when both succeed', async (t) => {
  const ui = await open(t, { replies: { save_view_settings: { hold: true } } });
  await openDialog(ui);
  await ui.page.fill('#settings-remote', 'wss://relay.example.net/l2');
  await ui.page.fill('#settings-order-threshold', '700');
  await ui.page.fill('#settings-print-threshold', '0');
  await ui.page.fill('#settings-stale-after', '2500');
  await ui.page.click('#settings-save');
  await ui.settleMicrotasks();
  assert.deepEqual(await saveCommands(ui), ['save_settings', 'save_view_settings']);
  assert.deepEqual((await ui.calls('save_view_settings'))[0].args,
    { orderThreshold: 700, printThreshold: 0, staleAfterMs: 2500, startOnTop: false, heatmapMinutes: 5, soundVolume: 0, alerts: {},
      timeZone: 'America/New_York' });
  // Still open while the back end has not answered.
  assert.equal(await isOpen(ui), true);
  assert.equal(await ui.page.isDisabled('#settings-save'), true);
  await ui.settle('save_view_settings', { value: null });
  await ui.settleMicrotasks();
  assert.equal(await isOpen(ui), false);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);
  assert.deepEqual(ui.alerts, []);
});

test('a refused save alerts with the error, keeps the dialog open and applies nothing', async (t) => {
  const cases = [
    // [refusing command, its error, save_view_settings calls]
    ['save_settings', 'could not determine config directory', 0],
    ['save_view_settings', 'Stale after must be at most 600000 ms', 1],
  ];
  for (const [command, error, viewCalls] of cases) {
    const ui = await open(t, { replies: { [command]: { error } } });
    await ui.fire('depth-update', depthFrame({ bids: [level(10, ['A', 1000])], asks: [] }));
    await openDialog(ui);
    await ui.page.fill('#settings-apikey', 'new key');
    await ui.page.fill('#settings-order-threshold', '100');
    await ui.page.click('#settings-save');
    await ui.settleMicrotasks();
    assert.deepEqual(ui.alerts, ['Failed to save settings: ' + error], command);
    assert.equal(await isOpen(ui), true, command);
    assert.equal(await ui.page.isDisabled('#settings-save'), false, command);
    assert.equal((await ui.calls('save_view_settings')).length, viewCalls, command);
    assert.deepEqual(await sizeClasses(ui), [['bid size', 'ask size']], command);
  }
});

test('a view field that is not a whole number of 0 or more alerts and saves nothing', async (t) => {
  const ui = await open(t);
  await openDialog(ui);
  const cases = [
    // [field, typed, message]
    ['settings-order-threshold', '-1', 'Large order must be a whole number of shares, 0 or more'],
    ['settings-print-threshold', '1.5', 'Large print must be a whole number of shares, 0 or more'],
    // Text a number field cannot parse reads as '' there, which alone would pass for 0.
    ['settings-stale-after', '1e', 'Stale after must be a whole number of milliseconds, 0 or more'],
  ];
  for (const [id, typed, message] of cases) {
    for (const other of VIEW_FIELD_IDS) await ui.page.fill('#' + other, '1');
    await ui.page.fill('#' + id, '');
    await ui.page.focus('#' + id);
    await ui.page.keyboard.type(typed);
    await ui.page.click('#settings-save');
    assert.equal(ui.alerts.at(-1), 'Failed to save settings: ' + message, typed);
  }
  assert.equal(ui.alerts.length, cases.length);
  await ui.settleMicrotasks();
  assert.deepEqual(await saveCommands(ui), []);
  assert.equal(await isOpen(ui), true);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);
});

test('an emptied view field is refused rather than read as 0, and nothing is saved', async (t) => {
  const ui = await open(t, withView(VIEW));
  const cases = [
    // [field, message]
    ['settings-order-threshold', 'Large order must be a whole number of shares, 0 or more'],
    ['settings-print-threshold', 'Large print must be a whole number of shares, 0 or more'],
    // Read as 0, an empty one would turn the stale warning off without a word.
    ['settings-stale-after', 'Stale after must be a whole number of milliseconds, 0 or more'],
  ];
  for (const [id, message] of cases) {
    await openDialog(ui);
    // A changed connection setting, which would be saved first were the fields not checked first.
    await ui.page.fill('#settings-remote', 'wss://relay.example.net/l2');
    await ui.page.fill('#' + id, '');
    await ui.page.click('#settings-save');
    await ui.settleMicrotasks();
    assert.equal(ui.alerts.at(-1), 'Failed to save settings: ' + message, id);
    assert.equal(await isOpen(ui), true, id);
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), id, 'the field to correct has the focus');
    await ui.page.click('#settings-cancel');
  }
  assert.equal(ui.alerts.length, cases.length);
  assert.deepEqual(await saveCommands(ui), []);
});

test('the dialog stays within the window down to its smallest size', async (t) => {
  const ui = await open(t);
  for (const [width, height] of [[760, 450], [500, 300]]) {
    await ui.page.setViewportSize({ width, height });
    await openDialog(ui);
    // The tunnel fields make the dialog its tallest.
    await ui.page.selectOption('#settings-protocol', 'quic-tunnel');
    const box = await ui.page.locator('#settings-dialog').boundingBox();
    const size = `${width}x${height}: ${JSON.stringify(box)}`;
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height, size);
    // The buttons below the View fields are reached by scrolling the dialog.
    await ui.page.locator('#settings-cancel').scrollIntoViewIfNeeded();
    const cancel = await ui.page.locator('#settings-cancel').boundingBox();
    assert.ok(cancel.y >= box.y && cancel.y + cancel.height <= box.y + box.height, size);
    await ui.page.click('#settings-cancel');
    assert.equal(await isOpen(ui), false, size);
  }
});
