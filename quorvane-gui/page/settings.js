'use strict';

// The settings dialog: the connection settings, and the view settings the ladder and the tape
// are marked by.
(function (Q) {
  const { state, $, isNum, isText, errorText, invoke, protocolInUse } = Q;
  const { redrawLadder, markTape } = Q;

  const overlay = $('settings-overlay');
  const apiKeyInput = $('settings-apikey');
  const apiKeyToggle = $('apikey-toggle');
  const protocolSelect = $('settings-protocol');
  const tunnelFields = $('tunnel-fields');
  const saveBtn = $('settings-save');

  let settingsOpening = false;

  // ---- view settings ----

  // [key, field id, name and unit for the message on a bad value]
  const VIEW_FIELDS = [
    ['orderThreshold', 'settings-order-threshold', 'Large order', 'shares'],
    ['printThreshold', 'settings-print-threshold', 'Large print', 'shares'],
    ['staleAfterMs', 'settings-stale-after', 'Stale after', 'milliseconds'],
  ];

  // A setting missing from the reply (null from an older back end) reads as 0, off.
  function viewSettingsOf(reply) {
    const r = reply && typeof reply === 'object' ? reply : {};
    return Object.fromEntries(VIEW_FIELDS.map(([key]) => [key, isNum(r[key]) && r[key] > 0 ? r[key] : 0]));
  }

  function applyViewSettings(view) {
    state.viewSettings = view;
    redrawLadder();
    markTape(view.printThreshold);
  }

  // The fields as numbers, or null once the user is told which is not a whole number >= 0.
  function readViewFields() {
    const settings = {};
    for (const [key, id, name, unit] of VIEW_FIELDS) {
      const field = $(id);
      const n = Number(field.value.trim());
      // A number field reads as '' for text it cannot parse; badInput tells that from an empty one.
      if (field.validity.badInput || !Number.isInteger(n) || n < 0) {
        alert('Failed to save settings: ' + name + ' must be a whole number of ' + unit + ', 0 or more');
        return null;
      }
      settings[key] = n;
    }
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

  async function openSettings() {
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
    settingsOpening = false;
    showTunnelFields();
    overlay.hidden = false;
    apiKeyInput.focus();
  }

  function closeSettings() {
    overlay.hidden = true;
  }

  // The view fields are checked first, so that a typing error saves nothing; then the connection
  // settings, as before; then the view settings, which the back end may refuse. A refusal leaves
  // the connection settings saved and the dialog open; saving again stores them again, harmlessly.
  async function saveSettings() {
    const view = readViewFields();
    if (!view) return;
    saveBtn.disabled = true;
    try {
      await invoke('save_settings', {
        remote: $('settings-remote').value.trim(),
        apiKey: apiKeyInput.value,
        protocol: protocolSelect.value,
        quicUrl: $('settings-quic-url').value.trim(),
        tunnelQuicUrl: $('settings-tunnel-quic-url').value.trim(),
        tunnelIbkrHost: $('settings-tunnel-host').value.trim(),
      });
      await invoke('save_view_settings', view);
      closeSettings();
      applyViewSettings(view);
    } catch (e) {
      alert('Failed to save settings: ' + errorText(e));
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
