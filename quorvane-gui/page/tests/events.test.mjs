// The page's reaction to the back end's events other than the depth frame, and its
// tolerance of payloads with fields missing or null.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, level, usePages } from './harness.mjs';

const open = usePages();

const trade = (price, extra = {}) => ({ time: '09:30:01', price, size: 100, exchange: 'NSDQ', ...extra });

test('tape rows: direction against the previous trade, newest on top', async (t) => {
  const ui = await open(t);
  for (const price of [10, 10, 10.5, 10.25, 0.5]) await ui.fire('trade-update', trade(price));
  await ui.fire('trade-update', { time: '09:30:02', price: 0.5, size: 7, exchange: '' });
  assert.deepEqual(await ui.tape(), [
    { cls: 'tas-flat', cells: ['09:30:02', '0.5000', '7', ''] },
    { cls: 'tas-down', cells: ['09:30:01', '0.5000', '100', 'NSDQ'] },
    { cls: 'tas-down', cells: ['09:30:01', '10.25', '100', 'NSDQ'] },
    { cls: 'tas-up', cells: ['09:30:01', '10.50', '100', 'NSDQ'] },
    { cls: 'tas-flat', cells: ['09:30:01', '10.00', '100', 'NSDQ'] },
    { cls: 'tas-flat', cells: ['09:30:01', '10.00', '100', 'NSDQ'] },
  ]);
  // The size cell carries the row's class as well.
  const sizeClass = await ui.page.evaluate(() => document.querySelector('#tas-body tr').cells[2].className);
  assert.equal(sizeClass, 'tas-flat');
});

test('the tape keeps the newest 200 trades', async (t) => {
  const ui = await open(t);
  for (let i = 1; i <= 201; i++) await ui.fire('trade-update', trade(10, { time: `t${i}` }));
  const rows = await ui.tape();
  assert.equal(rows.length, 200);
  assert.equal(rows[0].cells[0], 't201');
  assert.equal(rows[199].cells[0], 't2');
});

test('connection-status sets dot, text and button per protocol', async (t) => {
  const ui = await open(t);
  const cases = [
    [{ connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' }, 'QUIC'],
    [{ connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic-tunnel' }, 'Tunnel'],
    [{ connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'ws' }, 'WebSocket'],
    [{ connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'something-else' }, 'WebSocket'],
    [{ connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: null }, 'WebSocket'],
  ];
  for (const [payload, text] of cases) {
    await ui.fire('connection-status', payload);
    assert.equal(await ui.text('status-text'), text, String(payload.protocol));
    assert.equal(await ui.className('status-dot'), 'connected');
    assert.equal(await ui.text('connect-btn'), 'Disconnect');
    assert.equal(await ui.className('connect-btn'), 'connected');
  }
  await ui.fire('connection-status', { connected: false, symbol: 'SPY', ibkr_rows: 0, protocol: null });
  assert.equal(await ui.text('status-text'), 'Disconnected');
  assert.equal(await ui.className('status-dot'), 'disconnected');
  assert.equal(await ui.text('connect-btn'), 'Connect');
  assert.equal(await ui.className('connect-btn'), '');
});

test('the protocol shown is the one the back end says it runs, and a late answer loses', async (t) => {
  const ui = await open(t, { replies: { get_protocol: { value: 'quic-tunnel' } } });
  await ui.fire('connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'odd' });
  assert.equal(await ui.text('status-text'), 'Tunnel');
  assert.deepEqual((await ui.calls('get_protocol')).at(-1).args, { protocol: 'odd' });

  await ui.reply('get_protocol', { hold: true });
  await ui.fire('connection-status', { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' });
  await ui.fire('connection-status', { connected: false, symbol: 'SPY', ibkr_rows: 0, protocol: null });
  await ui.settle('get_protocol', { value: 'quic' });
  assert.equal(await ui.text('status-text'), 'Disconnected');
});

test('company line', async (t) => {
  const ui = await open(t);
  const cases = [
    [{ long_name: 'Acme Corp', industry: 'Tools', category: 'Hardware' }, 'Acme Corp | Tools / Hardware'],
    [{ long_name: 'Acme Corp', industry: '', category: 'Hardware' }, 'Acme Corp |  / Hardware'],
    [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
    [{ long_name: 'Acme Corp' }, 'Acme Corp'],
  ];
  for (const [payload, text] of cases) {
    await ui.fire('company-info', payload);
    assert.equal(await ui.text('company-info'), text);
  }
});

test('LULD band bar and dot', async (t) => {
  const ui = await open(t);
  assert.equal(await ui.visible('luld-bar'), false);

  await ui.fire('luld-connection-status', { connected: true });
  assert.equal(await ui.className('luld-dot'), 'luld-dot connected');

  await ui.fire('luld-update', { symbol: 'SPY', limit_up: 12.3456, limit_down: 0.5, indicator: null });
  assert.equal(await ui.visible('luld-bar'), true);
  assert.equal(await ui.text('luld-up'), '12.35');
  assert.equal(await ui.text('luld-down'), '0.5000');

  await ui.fire('luld-connection-status', { connected: false });
  assert.equal(await ui.className('luld-dot'), 'luld-dot disconnected');
  assert.equal(await ui.visible('luld-bar'), false);
  assert.equal(await ui.text('luld-up'), '--');
  assert.equal(await ui.text('luld-down'), '--');
});

test('depth-status shows a text and hides on an empty one', async (t) => {
  const ui = await open(t);
  assert.equal(await ui.visible('depth-status-bar'), false);
  await ui.fire('depth-status', 'Sequence gap, resyncing');
  assert.equal(await ui.visible('depth-status-bar'), true);
  assert.equal(await ui.text('depth-status-bar'), 'Sequence gap, resyncing');
  for (const cleared of ['', null, undefined]) {
    await ui.fire('depth-status', 'again');
    await ui.fire('depth-status', cleared);
    assert.equal(await ui.visible('depth-status-bar'), false, String(cleared));
    assert.equal(await ui.text('depth-status-bar'), '');
  }
});

test('payloads with missing or null fields render as empty without throwing', async (t) => {
  const ui = await open(t);
  const malformed = [
    ['depth-update', null],
    ['depth-update', {}],
    ['depth-update', { bids: null, asks: 'x', pressure: null, cum100: null, upticks: null }],
    ['depth-update', { bids: [null, { price: null }, { price: 1, exchanges: null }], asks: [{ exchanges: [null, ['A']] }] }],
    ['trade-update', null],
    ['trade-update', {}],
    ['trade-update', { price: null, size: null, time: null, exchange: null }],
    ['connection-status', null],
    ['connection-status', {}],
    ['company-info', null],
    ['company-info', { long_name: null, industry: null, category: null }],
    ['luld-update', {}],
    ['luld-connection-status', null],
    ['depth-status', 42],
  ];
  for (const [name, payload] of malformed) {
    await ui.fire(name, payload);
  }
  // The page still works: a well-formed frame renders normally afterwards.
  await ui.fire('depth-update', depthFrame({ bids: [level(2, ['Q', 5])], asks: [] }));
  assert.deepEqual(await ui.ladder(), [['price-color-0', ['5', 'Q', '2.00', '\u2502', '', '', '']]]);
  assert.equal(await ui.text('status-text'), 'Disconnected');
});

test('a trade without a price does not break the direction of the next one', async (t) => {
  const ui = await open(t);
  await ui.fire('trade-update', trade(10));
  await ui.fire('trade-update', trade(null));
  await ui.fire('trade-update', trade(11));
  assert.deepEqual((await ui.tape()).map((r) => [r.cls, r.cells[1]]), [
    ['tas-up', '11.00'],
    ['tas-flat', '--'],
    ['tas-flat', '10.00'],
  ]);
});
