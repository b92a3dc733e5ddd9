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
  await ui.page.fill('#settings-apikey', 'new key');
  await ui.page.click('#settings-save');
  await ui.settleMicrotasks();
  assert.deepEqual(ui.alerts, ['Failed to save settings: could not determine config directory']);
  assert.equal(await isOpen(ui), true);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);
});

// What get_settings answers below; the dialog opens with exactly these.
const SAVED = {
  remote: 'wss://l2.example.net/ws',
  api_key: 'k3y=',
  protocol: 'quic',
  quic_url: 'quic://l2.example.net:4433',
  tunnel_quic_url: 'quic://tunnel.example.net:4433',
  tunnel_ibkr_host: 'gw.local:4001',
};

async function openDialog(ui) {
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
}

async function saveAndSettle(ui) {
  await ui.page.click('#settings-save');
  await ui.settleMicrotasks();
  await ui.settleMicrotasks();
}

test('Save reconnects only when a connection setting differs from what the dialog opened with', async (t) => {
  const cases = [
    // [what the user does, save_settings sent]
    ['nothing', async () => {}, false],
    ['a view setting only', (ui) => ui.page.fill('#settings-order-threshold', '500'), false],
    ['spaces around a URL', (ui) => ui.page.fill('#settings-remote', ` ${SAVED.remote} `), false],
    ['an edit undone', async (ui) => {
      await ui.page.fill('#settings-quic-url', 'quic://elsewhere:1');
      await ui.page.fill('#settings-quic-url', SAVED.quic_url);
    }, false],
    ['remote', (ui) => ui.page.fill('#settings-remote', 'wss://other.example.net/ws'), true],
    ['apiKey', (ui) => ui.page.fill('#settings-apikey', 'another key'), true],
    // The key is sent as typed, so a space is a change.
    ['apiKey with a space', (ui) => ui.page.fill('#settings-apikey', SAVED.api_key + ' '), true],
    ['protocol', (ui) => ui.page.selectOption('#settings-protocol', 'ws'), true],
    ['quicUrl', (ui) => ui.page.fill('#settings-quic-url', 'quic://elsewhere:1'), true],
    ['tunnelQuicUrl', (ui) => ui.page.fill('#settings-tunnel-quic-url', 'quic://elsewhere:2'), true],
    ['tunnelIbkrHost', (ui) => ui.page.fill('#settings-tunnel-host', 'gw2.local:4001'), true],
  ];
  for (const [what, change, reconnects] of cases) {
    const ui = await open(t, { replies: { get_settings: { value: SAVED } } });
    await openDialog(ui);
    // The tunnel fields are edited where they are shown.
    if (what.startsWith('tunnel')) await ui.page.selectOption('#settings-protocol', 'quic-tunnel');
    await change(ui);
    if (what.startsWith('tunnel')) await ui.page.selectOption('#settings-protocol', 'quic');
    await saveAndSettle(ui);
    const commands = (await ui.calls()).map((c) => c.command).filter((c) => c.startsWith('save_'));
    assert.deepEqual(commands, reconnects ? ['save_settings', 'save_view_settings'] : ['save_view_settings'], what);
    assert.equal(await ui.visible('settings-overlay'), false, what);
  }
});

test('after a refused view setting, saving again sends only what still differs', async (t) => {
  const ui = await open(t, {
    replies: { get_settings: { value: SAVED }, save_view_settings: { error: 'Stale after must be at most 3600000 ms' } },
  });
  await openDialog(ui);
  await ui.page.fill('#settings-apikey', 'new key');
  await saveAndSettle(ui);
  assert.equal(await ui.visible('settings-overlay'), true);
  await ui.reply('save_view_settings', { value: null });
  await saveAndSettle(ui);
  const commands = (await ui.calls()).map((c) => c.command).filter((c) => c.startsWith('save_'));
  assert.deepEqual(commands, ['save_settings', 'save_view_settings', 'save_view_settings']);
  assert.equal(await ui.visible('settings-overlay'), false);
});

test('a key the keyring refused keeps the dialog open with the reason; a later open starts clean', async (t) => {
  const reason = 'org.freedesktop.Secret.Error.IsLocked: the collection is locked';
  const ui = await open(t, { replies: { save_settings: { value: { keyring_error: reason } } } });
  await openDialog(ui);
  assert.equal(await ui.visible('settings-message'), false);
  await ui.page.fill('#settings-apikey', 'new key');
  await ui.page.fill('#settings-order-threshold', '300');
  await saveAndSettle(ui);
  assert.equal(await ui.visible('settings-overlay'), true);
  assert.equal(await ui.visible('settings-message'), true);
  assert.equal(await ui.text('settings-message'),
    `The key could not be stored in the system keyring (${reason}); it is kept until you close the program.`);
  assert.deepEqual(ui.alerts, []);
  // The rest was saved and is in force.
  assert.deepEqual((await ui.calls('save_view_settings')).map((c) => c.args.orderThreshold), [300]);
  assert.equal(await ui.page.isDisabled('#settings-save'), false);

  await ui.page.click('#settings-cancel');
  await openDialog(ui);
  assert.equal(await ui.visible('settings-message'), false);
});

test('the keyring reason is shown as text, never as markup', async (t) => {
  const reason = '<img src=x onerror="window.__hit=1">';
  const ui = await open(t, { replies: { save_settings: { value: { keyring_error: reason } } } });
  await openDialog(ui);
  await ui.page.fill('#settings-apikey', 'new key');
  await saveAndSettle(ui);
  assert.match(await ui.text('settings-message'), /\(<img src=x onerror="window.__hit=1">\)/);
  assert.equal(await ui.page.$eval('#settings-message', (el) => el.children.length), 0);
  assert.equal(await ui.page.evaluate(() => window.__hit), undefined);
});

test('a first start opens the dialog at once with a line saying what is needed', async (t) => {
  const cases = [
    // [get_state's needs_setup, opens]
    [true, true],
    [false, false],
    [undefined, false],
  ];
  for (const [needsSetup, opens] of cases) {
    // The smallest window, where the line is most likely to wrap.
    const ui = await open(t, { state: { needs_setup: needsSetup }, viewport: { width: 500, height: 300 } });
    if (opens) await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
    assert.equal(await ui.visible('settings-overlay'), opens, String(needsSetup));
    if (!opens) continue;
    assert.equal(await ui.visible('settings-setup'), true);
    assert.equal(await ui.text('settings-setup'), 'Enter your relay API key and check the URLs, then Save.');
    assert.equal(await focusedId(ui), 'settings-apikey');
    // One line, at the top.
    const [line, title, fields] = await ui.page.evaluate(() =>
      ['settings-setup', 'settings-title', 'settings-fields'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
    const lineHeight = await ui.page.$eval('#settings-setup', (el) => parseFloat(getComputedStyle(el).lineHeight));
    assert.ok(line.height < 2 * lineHeight, `${JSON.stringify(line)}, line height ${lineHeight}`);
    assert.ok(line.top >= title.bottom && line.bottom <= fields.top, JSON.stringify({ line, title, fields }));

    // Saved, it is gone; opened again later, the dialog does not show it.
    await ui.page.fill('#settings-apikey', 'my key');
    await saveAndSettle(ui);
    assert.equal(await ui.visible('settings-overlay'), false);
    await openDialog(ui);
    assert.equal(await ui.visible('settings-setup'), false);
  }
});

test('"Start always on top" is filled from the view settings and saved with them', async (t) => {
  for (const [reply, checked] of [[{ startOnTop: true }, true], [{ startOnTop: false }, false], [{}, false], [null, false]]) {
    const ui = await open(t, { replies: { get_view_settings: { value: reply } } });
    await openDialog(ui);
    assert.equal(await ui.page.isChecked('#settings-start-on-top'), checked, JSON.stringify(reply));
    await ui.page.click('#settings-start-on-top');
    await saveAndSettle(ui);
    assert.deepEqual((await ui.calls('save_view_settings')).map((c) => c.args.startOnTop), [!checked], JSON.stringify(reply));
    // Only at the next start: the window's present state is the AOT box's.
    assert.deepEqual(await ui.calls('set_always_on_top'), []);
  }
});
