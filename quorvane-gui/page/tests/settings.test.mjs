// The connection settings dialog: opening and closing, filling, the key field, saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const open = usePages();

const SETTINGS = {
  remote: 'wss://l2.example.net/ws',
  api_key: 'k3y=',
  protocol: 'quic-tunnel',
  quic_url: 'quic://l2.example.net:4433',
  tunnel_quic_url: 'quic://tunnel.example.net:4433',
  tunnel_ibkr_host: 'gw.local:4001',
};

const isOpen = (ui) => ui.visible('settings-overlay');
const focusedId = (ui) => ui.page.evaluate(() => document.activeElement && document.activeElement.id);

test('opening fills the fields from get_settings and focuses the key', async (t) => {
  const ui = await open(t, { replies: { get_settings: { value: SETTINGS } } });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  assert.equal(await ui.page.inputValue('#settings-remote'), SETTINGS.remote);
  assert.equal(await ui.page.inputValue('#settings-apikey'), SETTINGS.api_key);
  assert.equal(await ui.page.inputValue('#settings-protocol'), 'quic-tunnel');
  assert.equal(await ui.page.inputValue('#settings-quic-url'), SETTINGS.quic_url);
  assert.equal(await ui.page.inputValue('#settings-tunnel-quic-url'), SETTINGS.tunnel_quic_url);
  assert.equal(await ui.page.inputValue('#settings-tunnel-host'), SETTINGS.tunnel_ibkr_host);
  assert.equal(await ui.visible('tunnel-fields'), true);
  assert.equal(await focusedId(ui), 'settings-apikey');
});

test('protocol choice and the tunnel group', async (t) => {
  const ui = await open(t);
  const cases = [
    // [protocol in the reply, chosen value]
    ['', 'quic'],
    [undefined, 'quic'],
    ['ws', 'ws'],
    ['quic', 'quic'],
    ['quic-tunnel', 'quic-tunnel'],
  ];
  for (const [protocol, chosen] of cases) {
    await ui.reply('get_settings', { value: { ...SETTINGS, protocol } });
    await ui.page.click('#settings-btn');
    await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
    assert.equal(await ui.page.inputValue('#settings-protocol'), chosen, String(protocol));
    assert.equal(await ui.visible('tunnel-fields'), chosen === 'quic-tunnel', String(protocol));
    await ui.page.click('#settings-cancel');
  }
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.selectOption('#settings-protocol', 'ws');
  assert.equal(await ui.visible('tunnel-fields'), false);
  await ui.page.selectOption('#settings-protocol', 'quic-tunnel');
  assert.equal(await ui.visible('tunnel-fields'), true);
});

test('get_settings failure still opens the dialog with empty fields', async (t) => {
  const ui = await open(t, { replies: { get_settings: { error: 'locked' } } });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  assert.ok(ui.consoleErrors.some((m) => m.startsWith('get_settings failed:') && m.includes('locked')));
  assert.equal(await ui.page.inputValue('#settings-remote'), '');
  assert.equal(await focusedId(ui), 'settings-apikey');
});

test('missing or null fields in the reply fill as empty text', async (t) => {
  const ui = await open(t, { replies: { get_settings: { value: { remote: null, protocol: 'ws' } } } });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  for (const id of ['settings-remote', 'settings-apikey', 'settings-quic-url', 'settings-tunnel-host']) {
    assert.equal(await ui.page.inputValue('#' + id), '', id);
  }
});

test('keyboard: Escape toggles, Ctrl+, opens, from any focus', async (t) => {
  const ui = await open(t);
  // The symbol input has the focus after start-up.
  await ui.page.keyboard.press('Escape');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.keyboard.press('Escape');
  assert.equal(await isOpen(ui), false);

  await ui.blur();
  await ui.page.keyboard.press('Control+,');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  // Ctrl+, on an open dialog leaves it open.
  await ui.page.keyboard.press('Control+,');
  assert.equal(await isOpen(ui), true);
  await ui.page.keyboard.press('Escape');
  assert.equal(await isOpen(ui), false);
});

test('Cancel and a click on the backdrop close; a click inside the dialog does not', async (t) => {
  const ui = await open(t);
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.click('#settings-dialog', { position: { x: 5, y: 5 } });
  assert.equal(await isOpen(ui), true);
  await ui.page.click('#settings-overlay', { position: { x: 3, y: 3 } });
  assert.equal(await isOpen(ui), false);

  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.click('#settings-cancel');
  assert.equal(await isOpen(ui), false);
  assert.deepEqual(await ui.calls('save_settings'), []);
});

test('the eye button shows and hides the key', async (t) => {
  const ui = await open(t);
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  const look = () => ui.page.evaluate(() => [
    document.getElementById('settings-apikey').type,
    document.getElementById('apikey-toggle').title,
  ]);
  assert.deepEqual(await look(), ['password', 'Show/hide key']);
  await ui.page.click('#apikey-toggle');
  assert.deepEqual(await look(), ['text', 'Hide key']);
  await ui.page.click('#apikey-toggle');
  assert.deepEqual(await look(), ['password', 'Show key']);
});

test('typing in the dialog does not step the depth', async (t) => {
  const ui = await open(t, { fakeClock: true });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.keyboard.type('a=b+c-d');
  await ui.page.clock.runFor(300);
  assert.equal(await ui.page.inputValue('#settings-apikey'), 'a=b+c-d');
  assert.equal(await ui.text('depth-value'), '10');
  assert.deepEqual(await ui.calls('set_depth'), []);
});

test('Save sends trimmed fields and the key as typed, then closes', async (t) => {
  const ui = await open(t, { replies: { save_settings: { hold: true } } });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.fill('#settings-remote', '  wss://relay.example.net/l2  ');
  await ui.page.fill('#settings-apikey', ' secret key ');
  await ui.page.selectOption('#settings-protocol', 'quic-tunnel');
  await ui.page.fill('#settings-quic-url', ' quic://a:4433 ');
  await ui.page.fill('#settings-tunnel-quic-url', '\tquic://b:4433 ');
  await ui.page.fill('#settings-tunnel-host', ' gw:4001 ');
  await ui.page.click('#settings-save');
  assert.equal(await ui.page.isDisabled('#settings-save'), true);
  assert.deepEqual(await ui.calls('save_settings'), [{
    command: 'save_settings',
    args: {
      remote: 'wss://relay.example.net/l2',
      apiKey: ' secret key ',
      protocol: 'quic-tunnel',
      quicUrl: 'quic://a:4433',
      tunnelQuicUrl: 'quic://b:4433',
      tunnelIbkrHost: 'gw:4001',
    },
  }]);
  await ui.settle('save_settings', { value: null });
  await ui.settleMicrotasks();
  assert.equal(await isOpen(ui), false);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);
});

test('a failed save alerts, keeps the dialog open and re-enables Save', async (t) => {
  const ui = await open(t, { replies: { save_settings: { error: 'could not determine config directory' } } });
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.click('#settings-save');
  await ui.settleMicrotasks();
  assert.deepEqual(ui.alerts, ['Failed to save settings: could not determine config directory']);
  assert.equal(await isOpen(ui), true);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);
});
