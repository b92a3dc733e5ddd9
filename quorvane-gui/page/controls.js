'use strict';

// What the toolbar and the keyboard do: connect and disconnect, the depth, the shortcuts (the
// replay's among them while one plays).
(function (Q) {
  const { state, $, errorText, invoke, invokeQuietly } = Q;
  const { resetStats, redrawLadder, clearTape, settingsOpen, openSettings, closeSettings } = Q;
  const { menuOpen, closeMenu } = Q;
  const { openRecording, onReplayKey } = Q;

  const DEPTH_DEBOUNCE_MS = 300;

  const symbolInput = $('symbol-input');
  const connectBtn = $('connect-btn');
  const statusText = $('status-text');
  const depthSlider = $('depth-slider');
  const depthValue = $('depth-value');

  let depthDebounceTimer = null;

  // ---- connect / disconnect ----

  async function doConnect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (!symbol) return;
    symbolInput.value = symbol;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;
    clearTape();
    resetStats();
    state.awaitingSession = true;
    try {
      // Success changes nothing here: the "connection-status" event re-enables the button.
      await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
    } catch (e) {
      state.awaitingSession = false;
      statusText.textContent = 'Error: ' + errorText(e);
      connectBtn.disabled = false;
    }
  }

  async function doDisconnect() {
    connectBtn.disabled = true;
    try {
      await invoke('disconnect');
    } catch (e) {
      statusText.textContent = 'Error: ' + errorText(e);
    }
    connectBtn.disabled = false;
  }

  function toggleConnection() {
    return state.connected ? doDisconnect() : doConnect();
  }

  // ---- depth ----

  function applyDepth(depth) {
    depthSlider.value = String(depth);
    depthValue.textContent = String(depth);
    redrawLadder();
    clearTimeout(depthDebounceTimer);
    depthDebounceTimer = setTimeout(() => {
      depthDebounceTimer = null;
      invokeQuietly('set_depth', { depth });
    }, DEPTH_DEBOUNCE_MS);
  }

  function stepDepth(step) {
    const depth = parseInt(depthSlider.value, 10) + step;
    if (depth < parseInt(depthSlider.min, 10) || depth > parseInt(depthSlider.max, 10)) return;
    applyDepth(depth);
  }

  // ---- keyboard ----

  function isCtrl(e, key) {
    return e.ctrlKey && !e.altKey && !e.metaKey && (e.key || '').toLowerCase() === key;
  }

  function onDocumentKey(e) {
    if (isCtrl(e, ',')) {
      e.preventDefault();
      closeMenu();
      openSettings();
      return;
    }
    if (isCtrl(e, 'o')) {
      e.preventDefault();
      if (!settingsOpen()) openRecording();
      return;
    }
    // An open overflow menu is what Escape closes first.
    if (e.key === 'Escape') {
      if (menuOpen()) closeMenu();
      else if (settingsOpen()) closeSettings();
      else openSettings();
      return;
    }
    if (e.target === symbolInput) return;
    if (isCtrl(e, 'w')) {
      e.preventDefault();
      invokeQuietly('close_window');
      return;
    }
    // Characters typed into the dialog's fields (URLs, keys) are text, not depth steps.
    if (settingsOpen() || e.ctrlKey || e.altKey || e.metaKey) return;
    if (onReplayKey(e)) return;
    if (e.key === '+' || e.key === '=') stepDepth(1);
    else if (e.key === '-') stepDepth(-1);
  }

  function onSymbolKey(e) {
    if (isCtrl(e, 'w')) {
      e.preventDefault();
      invokeQuietly('close_window');
    } else if (e.key === 'Enter') {
      doConnect();
    }
  }

  Object.assign(Q, { toggleConnection, applyDepth, onDocumentKey, onSymbolKey });
})(window.Quorvane);
