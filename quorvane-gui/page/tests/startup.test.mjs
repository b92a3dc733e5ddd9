// What the page restores from get_state when it loads, and what it does without it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const open = usePages();

const focusedId = (ui) => ui.page.evaluate(() => document.activeElement && document.activeElement.id);

test('a fresh back end leaves the defaults and focuses the symbol input', async (t) => {
  const ui = await open(t);
  const commands = (await ui.calls()).map((c) => c.command).sort();
  assert.deepEqual(commands, ['get_state', 'get_version', 'get_view_settings']);
  for (const name of ['depth-update', 'connection-status', 'company-info', 'trade-update',
    'luld-connection-status', 'luld-update', 'depth-status', 'feed-health', 'feed-link', 'replay-status']) {
    assert.equal(await ui.page.evaluate((n) => window.__test.listenerCount(n), name), 1, name);
  }
  assert.equal(await ui.page.title(), 'mwL2');
  assert.equal(await ui.text('version-badge'), 'v0.9.80 (56a9513a)');
  assert.equal(await ui.text('status-text'), 'Disconnected');
  assert.equal(await ui.text('connect-btn'), 'Connect');
  assert.equal(await ui.page.inputValue('#depth-slider'), '10');
  assert.equal(await ui.text('depth-value'), '10');
  assert.equal(await ui.page.isChecked('#stats-checkbox'), true);
  assert.equal(await ui.page.isChecked('#luld-checkbox'), false);
  assert.equal(await ui.visible('settings-overlay'), false);
  assert.equal(await focusedId(ui), 'symbol-input');
});

test('a running session is restored', async (t) => {
  const ui = await open(t, {
    state: {
      symbol: 'ABAT',
      connected: true,
      depth: 80,
      company_info: { long_name: 'American Battery', industry: 'Materials', category: 'Lithium' },
      stats_visible: false,
      always_on_top: true,
    },
  });
  assert.equal(await ui.page.inputValue('#symbol-input'), 'ABAT');
  // The label keeps the stored depth even beyond the slider's range.
  assert.equal(await ui.page.inputValue('#depth-slider'), '50');
  assert.equal(await ui.text('depth-value'), '80');
  assert.equal(await ui.className('status-dot'), 'connected');
  assert.equal(await ui.text('status-text'), 'ABAT');
  assert.equal(await ui.text('connect-btn'), 'Disconnect');
  assert.equal(await ui.className('connect-btn'), 'connected');
  assert.equal(await ui.text('company-info'), 'American Battery | Materials / Lithium');
  assert.equal(await ui.page.isChecked('#stats-checkbox'), false);
  assert.equal(await ui.visible('stats-bar'), false);
  assert.equal(await ui.visible('volume-bar'), false);
  assert.equal(await ui.page.isChecked('#aot-checkbox'), true);
  assert.notEqual(await focusedId(ui), 'symbol-input');

  // The button now disconnects.
  await ui.page.click('#connect-btn');
  assert.equal((await ui.calls('disconnect')).length, 1);
});

test('a connected state without a symbol reads "Connected"', async (t) => {
  const ui = await open(t, { state: { symbol: null, connected: true } });
  assert.equal(await ui.text('status-text'), 'Connected');
});

test('failing start-up commands are logged and the defaults stay', async (t) => {
  const ui = await open(t, {
    replies: { get_state: { error: 'state unavailable' }, get_version: { error: 'no version' } },
  });
  assert.ok(ui.consoleErrors.some((m) => m.startsWith('init failed:') && m.includes('state unavailable')), ui.consoleErrors.join('\n'));
  assert.equal(await ui.text('status-text'), 'Disconnected');
  assert.equal(await ui.text('depth-value'), '10');
  assert.equal(await ui.text('version-badge'), '');
  assert.equal(await focusedId(ui), 'symbol-input');
});

test('a state with fields missing keeps the defaults for them', async (t) => {
  const ui = await open(t, { replies: { get_state: { value: { connected: true } } } });
  assert.equal(await ui.text('status-text'), 'Connected');
  assert.equal(await ui.text('depth-value'), '10');
  assert.equal(await ui.page.isChecked('#stats-checkbox'), true);
  assert.equal(await ui.visible('stats-bar'), true);
});
