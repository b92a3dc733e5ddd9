'use strict';

// The settings dialog: the connection settings, and the view settings the ladder and the tape
// are marked by.
(function (Q) {
  const { state, $, isNum, isText, errorText, invoke, protocolInUse, readWholeField } = Q;
  const { redrawLadder, markTape } = Q;
  const { viewExtrasOf, applyExtraView, fillExtraFields, readExtraFields } = Q;

  const overlay = $('settings-overlay');
  const apiKeyInput = $('settings-apikey');
  const apiKeyToggle = $('apikey-toggle');
  const protocolSelect = $('settings-protocol');
  const tunnelFields = $('tunnel-fields');
  const saveBtn = $('settings-save');
  const startOnTopBox = $('settings-start-on-top');
  const setupLine = $('settings-setup');
  const message = $('settings-message');

  let settingsOpening = false;
  // The connection settings as the dialog showed them when it opened: saving them reconnects a
  // running session, which empties its book and statistics, so only a change is sent.
  let openedWith = null;

  // ---- view settings ----

  // [key, field id, name and unit for the message on a bad value]
  const VIEW_FIELDS = [
    ['orderThreshold', 'settings-order-threshold', 'Large order', 'shares'],
    ['printThreshold', 'settings-print-threshold', 'Large print', 'shares'],
    ['staleAfterMs', 'settings-stale-after', 'Stale after', 'milliseconds'],
  ];

  // A setting missing from the reply (null from an older back end) reads as 0 or false, off.
  function viewSettingsOf(reply) {
    const r = reply && typeof reply === 'object' ? reply : {};
    const view = Object.fromEntries(VIEW_FIELDS.map(([key]) => [key, isNum(r[key]) && r[key] > 0 ? r[key] : 0]));
    view.startOnTop = r.startOnTop === true;
    Object.assign(view, viewExtrasOf(r));
    return view;
  }

  // In force before the extras apply: an alerts change redraws the ladder with these thresholds.
  function applyViewSettings(view) {
    const before = state.viewSettings;
    state.viewSettings = view;
    applyExtraView(view, before);
    redrawLadder();
    markTape(view.printThreshold);
  }

  // The fields as numbers, or null once the user is told which is not a whole number >= 0.
  function readViewFields() {
    const settings = {};
    for (const [key, id, name, unit] of VIEW_FIELDS) {
      const n = readWholeField($(id), (v) => v >= 0, name + ' must be a whole number of ' + unit + ', 0 or more');
      if (n === null) return null;
      settings[key] = n;
    }
    settings.startOnTop = startOnTopBox.checked;
    const extras = readExtraFields();
    if (!extras) return null;
    Object.assign(settings, extras);
    return settings;
  }

  // ---- settings dialog ----

  function settingsOpen() {
    return !overlay.hidden;
  }

  function showTunnelFields() {
    tunnelFields.hidden = protocolSelect.value !== 'quic-tunnel';
  }

  // The choice shows what the back end will run for the stored text; a reply without one (an
  // older back end) shows the program's default.
  function protocolChoice(protocol) {
    return isText(protocol) ? protocolInUse(protocol) : Promise.resolve('quic');
  }

  // The connection settings as save_settings takes them.
  function connectionFields() {
    return {
      remote: $('settings-remote').value.trim(),
      apiKey: apiKeyInput.value,
      protocol: protocolSelect.value,
      quicUrl: $('settings-quic-url').value.trim(),
      tunnelQuicUrl: $('settings-tunnel-quic-url').value.trim(),
      tunnelIbkrHost: $('settings-tunnel-host').value.trim(),
    };
  }

  function sameSettings(a, b) {
    return Object.keys(a).every((key) => a[key] === b[key]);
  }

  function showMessage(text) {
    message.textContent = text;
    message.hidden = text === '';
  }

  // setup: the first start, with nothing saved yet; the dialog then says what it needs.
  async function openSettings(setup) {
    if (settingsOpen() || settingsOpening) return;
    settingsOpening = true;
    try {
      const s = (await invoke('get_settings')) || {};
      const text = (v) => (typeof v === 'string' ? v : '');
      $('settings-remote').value = text(s.remote);
      apiKeyInput.value = text(s.api_key);
      protocolSelect.value = await protocolChoice(s.protocol);
      $('settings-quic-url').value = text(s.quic_url);
      $('settings-tunnel-quic-url').value = text(s.tunnel_quic_url);
      $('settings-tunnel-host').value = text(s.tunnel_ibkr_host);
    } catch (e) {
      console.error('get_settings failed:', e);
    }
    const view = await invoke('get_view_settings').then(viewSettingsOf, (e) => {
      console.error('get_view_settings failed:', e);
      return state.viewSettings;
    });
    for (const [key, id] of VIEW_FIELDS) $(id).value = String(view[key]);
    startOnTopBox.checked = view.startOnTop === true;
    fillExtraFields(view);
    settingsOpening = false;
    showTunnelFields();
    openedWith = connectionFields();
    setupLine.hidden = setup !== true;
    showMessage('');
    overlay.hidden = false;
    document.body.classList.add('dialog-open');
    apiKeyInput.focus();
  }

  function closeSettings() {
    overlay.hidden = true;
    document.body.classList.remove('dialog-open');
    setupLine.hidden = true;
    showMessage('');
  }

  // The view fields are checked first, so that a typing error saves nothing; then the connection
  // settings, when they changed; then the view settings, which the back end may refuse. A refusal
  // leaves the connection settings saved and the dialog open; saving again sends only what still
  // differs from what was saved.
  //
  // A key the system keyring would not take is kept by the back end for this run only: the user
  // must hear of it before the dialog goes, so it stays open with the reason.
  async function saveSettings() {
    const view = readViewFields();
    if (!view) return;
    saveBtn.disabled = true;
    showMessage('');
    let keyringError = null;
    try {
      const connection = connectionFields();
      if (!openedWith || !sameSettings(connection, openedWith)) {
        const reply = await invoke('save_settings', connection);
        openedWith = connection;
        setupLine.hidden = true;
        if (reply && typeof reply.keyring_error === 'string') keyringError = reply.keyring_error;
      }
      await invoke('save_view_settings', view);
      applyViewSettings(view);
      if (keyringError === null) closeSettings();
    } catch (e) {
      alert('Failed to save settings: ' + errorText(e));
    }
    if (keyringError !== null) {
      showMessage('The key could not be stored in the system keyring (' + keyringError +
        '); it is kept until you close the program.');
    }
    saveBtn.disabled = false;
  }

  function toggleKeyVisibility() {
    const show = apiKeyInput.type === 'password';
    apiKeyInput.type = show ? 'text' : 'password';
    apiKeyToggle.title = show ? 'Hide key' : 'Show key';
  }

  Object.assign(Q, {
    viewSettingsOf, applyViewSettings,
    settingsOpen, openSettings, closeSettings, saveSettings, showTunnelFields, toggleKeyVisibility,
  });
})(window.Quorvane);
