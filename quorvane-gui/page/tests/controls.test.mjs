// User actions: connect and disconnect, the depth slider and keys, the check boxes and
// the window shortcut.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();

test('connect trims and upper-cases the symbol and sends the slider depth', async (t) => {
  const ui = await open(t);
  await ui.page.fill('#symbol-input', '  spy ');
  await ui.page.press('#symbol-input', 'Enter');
  await ui.settleMicrotasks();
  assert.deepEqual(await ui.calls('connect'), [{ command: 'connect', args: { symbol: 'SPY', depth: 10 } }]);
  assert.equal(await ui.page.inputValue('#symbol-input'), 'SPY');
  assert.equal(await ui.text('status-text'), 'Connecting\u2026');
  // Success alone does not re-enable the button; the connection-status event does.
  assert.equal(await ui.page.isDisabled('#connect-btn'), true);
  await ui.fire('connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'ws' });
  assert.equal(await ui.page.isDisabled('#connect-btn'), false);
});

test('connect with an empty or blank symbol does nothing', async (t) => {
  const ui = await open(t);
  for (const input of ['', '   ']) {
    await ui.page.fill('#symbol-input', input);
    await ui.page.click('#connect-btn');
    await ui.page.press('#symbol-input', 'Enter');
  }
  await ui.settleMicrotasks();
  assert.deepEqual(await ui.calls('connect'), []);
  assert.equal(await ui.text('status-text'), 'Disconnected');
  assert.equal(await ui.page.isDisabled('#connect-btn'), false);
});

test('connect failure shows the error and re-enables the button', async (t) => {
  const ui = await open(t, { replies: { connect: { error: 'Failed to start tunnel: refused' } } });
  await ui.page.fill('#symbol-input', 'abat');
  await ui.page.click('#connect-btn');
  await ui.settleMicrotasks();
  assert.equal(await ui.text('status-text'), 'Error: Failed to start tunnel: refused');
  assert.equal(await ui.page.isDisabled('#connect-btn'), false);
  assert.equal(await ui.text('connect-btn'), 'Connect');
});

test('connect clears the tape and statistics, and the first trade after it is flat', async (t) => {
  const ui = await open(t);
  await ui.fire('depth-update', depthFrame({ pressure: 2, pressure_z: 3, total_volume: 5000, vwap: 9 }));
  await ui.fire('trade-update', { time: 'a', price: 10, size: 1, exchange: 'X' });
  await ui.page.fill('#symbol-input', 'SPY');
  await ui.page.click('#connect-btn');
  await ui.settleMicrotasks();
  assert.deepEqual(await ui.tape(), []);
  for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
    assert.equal(await ui.text(id), '--', id);
    assert.equal(await ui.className(id), '', id);
  }
  // Higher than the trade before Connect, but the first of the new session (which announces
  // itself before its first print).
  await ui.fire('connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'ws' });
  await ui.fire('trade-update', { time: 'b', price: 11, size: 1, exchange: 'X' });
  assert.equal((await ui.tape())[0].cls, 'tas-flat');
});

test('the button disconnects while connected, and shows a failure', async (t) => {
  const ui = await open(t, { replies: { disconnect: { hold: true } } });
  await ui.fire('connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' });
  await ui.page.click('#connect-btn');
  assert.equal(await ui.page.isDisabled('#connect-btn'), true);
  await ui.settle('disconnect', { error: 'boom' });
  await ui.settleMicrotasks();
  assert.equal(await ui.text('status-text'), 'Error: boom');
  assert.equal(await ui.page.isDisabled('#connect-btn'), false);

  await ui.reply('disconnect', { value: null });
  await ui.page.click('#connect-btn');
  await ui.settleMicrotasks();
  assert.equal(await ui.page.isDisabled('#connect-btn'), false);
  assert.equal((await ui.calls('disconnect')).length, 2);
  assert.deepEqual(await ui.calls('connect'), []);
});

test('slider drag redraws at once and sends only the last depth after 300 ms of quiet', async (t) => {
  const ui = await open(t, { fakeClock: true });
  const bids = Array.from({ length: 30 }, (_, i) => level(100 - i, ['X', 1]));
  await ui.fire('depth-update', depthFrame({ bids, asks: [] }));
  const setSlider = (v) => ui.page.$eval('#depth-slider', (el, value) => {
    el.value = String(value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, v);

  await setSlider(20);
  assert.equal(await ui.text('depth-value'), '20');
  assert.equal((await ui.ladder()).length, 20);
  await ui.page.clock.runFor(200);
  await setSlider(25);
  await ui.page.clock.runFor(200);
  await setSlider(12);
  assert.equal((await ui.ladder()).length, 12);
  await ui.page.clock.runFor(299);
  assert.deepEqual(await ui.calls('set_depth'), []);
  await ui.page.clock.runFor(1);
  assert.deepEqual(await ui.calls('set_depth'), [{ command: 'set_depth', args: { depth: 12 } }]);
});

test('depth keys step within 10..50 outside the symbol input', async (t) => {
  const ui = await open(t, { fakeClock: true, state: { depth: 49 } });
  await ui.blur();
  const cases = [
    // [key, depth label after it]
    ['Equal', '50'],
    ['Shift+Equal', '50'], // "+" at the top of the range does nothing
    ['Minus', '49'],
    ['Shift+Equal', '50'],
  ];
  for (const [key, shown] of cases) {
    await ui.page.keyboard.press(key);
    assert.equal(await ui.text('depth-value'), shown, key);
  }
  await ui.page.clock.runFor(300);
  assert.deepEqual(await ui.calls('set_depth'), [{ command: 'set_depth', args: { depth: 50 } }]);

  await ui.page.$eval('#depth-slider', (el) => { el.value = '10'; });
  await ui.page.keyboard.press('Minus');
  await ui.page.clock.runFor(300);
  assert.equal(await ui.text('depth-value'), '50');
  assert.equal((await ui.calls('set_depth')).length, 1);

  // Typed into the symbol input they are characters, not steps.
  await ui.page.$eval('#depth-slider', (el) => { el.value = '20'; });
  await ui.page.focus('#symbol-input');
  for (const key of ['Equal', 'Minus', 'Shift+Equal']) await ui.page.keyboard.press(key);
  await ui.page.clock.runFor(300);
  assert.equal(await ui.page.inputValue('#depth-slider'), '20');
  assert.equal(await ui.page.inputValue('#symbol-input'), '=-+');
  assert.equal((await ui.calls('set_depth')).length, 1);
});

test('check boxes call the back end; Stats and LULD change the page at once', async (t) => {
  const ui = await open(t);
  await ui.page.click('#stats-checkbox');
  assert.equal(await ui.visible('stats-bar'), false);
  assert.equal(await ui.visible('volume-bar'), false);
  await ui.page.click('#stats-checkbox');
  assert.equal(await ui.visible('stats-bar'), true);
  assert.equal(await ui.visible('volume-bar'), true);

  await ui.page.click('#aot-checkbox');
  await ui.page.click('#luld-checkbox');
  await ui.fire('luld-update', { symbol: 'SPY', limit_up: 11, limit_down: 9, indicator: null });
  assert.equal(await ui.visible('luld-bar'), true);
  await ui.page.click('#luld-checkbox');
  assert.equal(await ui.visible('luld-bar'), false);
  assert.equal(await ui.text('luld-up'), '--');
  assert.equal(await ui.text('luld-down'), '--');

  const calls = (await ui.calls()).filter((c) => c.command.startsWith('set_'));
  assert.deepEqual(calls, [
    { command: 'set_stats_visible', args: { visible: false } },
    { command: 'set_stats_visible', args: { visible: true } },
    { command: 'set_always_on_top', args: { enabled: true } },
    { command: 'set_luld_enabled', args: { enabled: true } },
    { command: 'set_luld_enabled', args: { enabled: false } },
  ]);
});

test('a failing check-box command is not shown and does not throw', async (t) => {
  const ui = await open(t, { replies: { set_always_on_top: { error: 'no window' } } });
  await ui.page.click('#aot-checkbox');
  await ui.settleMicrotasks();
  assert.equal(await ui.text('status-text'), 'Disconnected');
  assert.deepEqual(ui.alerts, []);
});

test('Ctrl+W closes the window from the symbol input and from elsewhere', async (t) => {
  const ui = await open(t);
  await ui.page.focus('#symbol-input');
  await ui.page.keyboard.press('Control+w');
  await ui.blur();
  await ui.page.keyboard.press('Control+w');
  await ui.page.focus('#aot-checkbox');
  await ui.page.keyboard.press('Control+W');
  assert.equal((await ui.calls('close_window')).length, 3);
});
