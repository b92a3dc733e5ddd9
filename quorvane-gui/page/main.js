'use strict';

// Start-up, last of the page's scripts: the listeners and the controls wired to what the
// others defined, then what the back end already holds (a session started from its command
// line, the symbol, the depth) restored.
(function (Q) {
  const { state, $, isNum, isText, invoke, invokeQuietly, listen } = Q;
  const {
    setStatsVisible,
    onDepthUpdate, onConnectionStatus, onFeedLink, onFeedHealth, showCompany, onTradeUpdate,
    onLuldConnectionStatus, onLuldUpdate, onDepthStatus, restoreSession, hideLuldBar,
    viewSettingsOf, applyViewSettings, openSettings, closeSettings, saveSettings, showTunnelFields,
    toggleKeyVisibility, wireLayout, closeMenu,
    toggleConnection, applyDepth, onDocumentKey, onSymbolKey,
    onReplayStatus, onReplaySession, restoreReplay, wireReplay, showNotice,
  } = Q;

  const symbolInput = $('symbol-input');
  const connectBtn = $('connect-btn');
  const depthSlider = $('depth-slider');
  const depthValue = $('depth-value');
  const statsCheckbox = $('stats-checkbox');
  const aotCheckbox = $('aot-checkbox');
  const luldCheckbox = $('luld-checkbox');
  const overlay = $('settings-overlay');
  const apiKeyToggle = $('apikey-toggle');
  const protocolSelect = $('settings-protocol');
  const saveBtn = $('settings-save');

  function wireControls() {
    connectBtn.addEventListener('click', toggleConnection);
    symbolInput.addEventListener('keydown', onSymbolKey);
    depthSlider.addEventListener('input', () => applyDepth(parseInt(depthSlider.value, 10)));

    statsCheckbox.addEventListener('change', () => {
      setStatsVisible(statsCheckbox.checked);
      invokeQuietly('set_stats_visible', { visible: statsCheckbox.checked });
    });
    aotCheckbox.addEventListener('change', () => {
      invokeQuietly('set_always_on_top', { enabled: aotCheckbox.checked });
    });
    luldCheckbox.addEventListener('change', () => {
      invokeQuietly('set_luld_enabled', { enabled: luldCheckbox.checked });
      if (!luldCheckbox.checked) hideLuldBar();
    });

    $('settings-btn').addEventListener('click', () => {
      closeMenu();
      openSettings();
    });
    $('settings-cancel').addEventListener('click', closeSettings);
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) closeSettings();
    });
    protocolSelect.addEventListener('change', showTunnelFields);
    apiKeyToggle.addEventListener('click', toggleKeyVisibility);
    saveBtn.addEventListener('click', saveSettings);

    document.addEventListener('keydown', onDocumentKey);
    wireLayout();
    wireReplay();
  }

  // A first start (nothing saved, no key) opens the settings at once: nothing can connect
  // without them.
  let healthHeard = false;
  async function restoreState() {
    let needsSetup = false;
    try {
      const s = (await invoke('get_state')) || {};
      if (isText(s.symbol)) symbolInput.value = s.symbol;
      if (isNum(s.depth)) {
        depthSlider.value = String(s.depth);
        depthValue.textContent = String(s.depth);
      }
      if (s.connected === true) {
        restoreSession(s.symbol, s.protocol, s.feed_link, s.book_health);
      }
      if (s.recording && isText(s.recording.error)) showNotice(s.recording.error);
      restoreReplay(s.connected === true ? s.replay : null);
      if (s.connected === true && !healthHeard && s.feed_health) onFeedHealth(s.feed_health);
      if (s.company_info && typeof s.company_info === 'object') showCompany(s.company_info);
      if (typeof s.stats_visible === 'boolean') {
        statsCheckbox.checked = s.stats_visible;
        setStatsVisible(s.stats_visible);
      }
      if (typeof s.always_on_top === 'boolean') aotCheckbox.checked = s.always_on_top;
      needsSetup = s.needs_setup === true;
    } catch (e) {
      console.error('init failed:', e);
    }
    if (!state.connected) symbolInput.focus();
    if (needsSetup) openSettings(true);
  }

  listen('depth-update', onDepthUpdate);
  // The replay hears of every session change too: one that is not the replay's ends it.
  listen('connection-status', (p) => {
    onConnectionStatus(p);
    onReplaySession(p);
  });
  listen('replay-status', onReplayStatus);
  listen('feed-link', onFeedLink);
  listen('company-info', showCompany);
  listen('trade-update', onTradeUpdate);
  listen('luld-connection-status', onLuldConnectionStatus);
  listen('luld-update', onLuldUpdate);
  listen('depth-status', onDepthStatus, true);
  // A recording that stopped (a full disk) is told where the user looks, not only in the log.
  listen('recording-status', (p) => {
    if (isText(p.error)) showNotice(p.error);
  });
  // The warning a reloaded page finds is in get_state; an event heard first is newer.
  listen('feed-health', (p) => {
    healthHeard = true;
    onFeedHealth(p);
  });
  wireControls();

  restoreState();
  invoke('get_version')
    .then((v) => { $('version-badge').textContent = 'v' + v; })
    .catch((e) => console.error('get_version failed:', e));
  invoke('get_view_settings')
    .then((v) => applyViewSettings(viewSettingsOf(v)))
    .catch((e) => console.error('get_view_settings failed:', e));
})(window.Quorvane);
