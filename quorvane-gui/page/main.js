'use strict';

// The shell defines the bridge before this script runs; everything the page shows comes
// through it, and every user action goes back through it.
(function () {
  const bridge = window.__QUORVANE__;

  const MAX_TAS_ROWS = 200;
  const NUM_PRICE_COLORS = 6;
  const DEPTH_DEBOUNCE_MS = 300;
  const SEPARATOR = '\u2502';

  let connected = false;
  let lastTradePrice = null;
  let lastBids = [];
  let lastAsks = [];
  let depthDebounceTimer = null;
  let settingsOpening = false;
  let feedHealthTimer = null;
  // The view settings last known to be stored: thresholds in shares, 0 meaning off.
  let viewSettings = { orderThreshold: 0, printThreshold: 0, staleAfterMs: 0 };

  const $ = (id) => document.getElementById(id);
  const symbolInput = $('symbol-input');
  const connectBtn = $('connect-btn');
  const statusDot = $('status-dot');
  const statusText = $('status-text');
  const feedHealth = $('feed-health');
  const depthSlider = $('depth-slider');
  const depthValue = $('depth-value');
  const statsCheckbox = $('stats-checkbox');
  const aotCheckbox = $('aot-checkbox');
  const luldCheckbox = $('luld-checkbox');
  const luldDot = $('luld-dot');
  const depthStatusBar = $('depth-status-bar');
  const companyInfo = $('company-info');
  const statsBar = $('stats-bar');
  const volumeBar = $('volume-bar');
  const luldBar = $('luld-bar');
  const bookBody = $('book-body');
  const tasBody = $('tas-body');
  const overlay = $('settings-overlay');
  const apiKeyInput = $('settings-apikey');
  const apiKeyToggle = $('apikey-toggle');
  const protocolSelect = $('settings-protocol');
  const tunnelFields = $('tunnel-fields');
  const saveBtn = $('settings-save');

  // The statistics' elements by the key after "stat-" in their ids.
  const stat = Object.fromEntries(
    ['pressure', 'zscore', 'cum100', 'cum20', 'cum5', 'ticks', 'vol', 'vwap'].map((k) => [k, $('stat-' + k)]),
  );

  // ---- formats ----

  // Payload numbers may be null (the back end writes non-finite values as null) or absent.
  function isNum(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  function isText(v) {
    return typeof v === 'string' && v !== '';
  }

  function fmtPrice(v) {
    if (!isNum(v)) return '--';
    return v >= 1 ? v.toFixed(2) : v.toFixed(4);
  }

  function fmtVolume(v) {
    if (v >= 1e6) return (v / 1e6).toFixed(1) + 'M';
    if (v >= 1e3) return (v / 1e3).toFixed(0) + 'K';
    return v.toFixed(0);
  }

  function fmtSigned(v, digits) {
    return (v >= 0 ? '+' : '') + v.toFixed(digits);
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(command, args) {
    return bridge.invoke(command, args || {});
  }

  // For commands whose failure the user is not shown.
  function invokeQuietly(command, args) {
    invoke(command, args).catch((e) => console.error(command + ' failed:', e));
  }

  // ---- ladder ----

  function exchangesOf(level) {
    return level && Array.isArray(level.exchanges) ? level.exchanges : [];
  }

  // An exchange entry is a [name, size] pair.
  function exchangeName(entry) {
    const name = Array.isArray(entry) ? entry[0] : null;
    return isText(name) ? name : 'L1';
  }

  // A size at or over a threshold (0 is off) is marked, from twice the threshold as "huge" too.
  function bigClass(base, size, threshold) {
    if (!(threshold > 0 && isNum(size) && size >= threshold)) return '';
    return size >= 2 * threshold ? base + ' huge' : base;
  }

  function setSizeCell(td, entry) {
    const size = Array.isArray(entry) ? entry[1] : null;
    if (!isNum(size)) return;
    td.textContent = String(size);
    const big = bigClass('big-order', size, viewSettings.orderThreshold);
    if (big) td.className += ' ' + big;
  }

  // A text node is only made for a non-empty cell: most cells of a deep ladder are empty.
  function setCell(td, text) {
    if (text !== '') td.textContent = text;
  }

  // Rows are cloned from prototypes that already carry their cells and classes: one clone
  // costs far less than seven element creations and seven class writes.
  function rowPrototype(classes, rowClass) {
    const tr = document.createElement('tr');
    if (rowClass) tr.className = rowClass;
    for (const cls of classes) {
      const td = document.createElement('td');
      td.className = cls;
      tr.appendChild(td);
    }
    return tr;
  }

  const LADDER_CELLS = ['bid size', 'bid exch', 'bid price', 'sep', 'ask price', 'ask exch', 'ask size'];
  const ladderRowPrototypes = Array.from({ length: NUM_PRICE_COLORS }, (_, i) => {
    const tr = rowPrototype(LADDER_CELLS, 'price-color-' + i);
    tr.cells[3].textContent = SEPARATOR;
    return tr;
  });

  // Built off-document and swapped in with one replaceChildren, so that the user never sees a
  // half-built ladder and a frame costs one style and layout pass, not one per row.
  function renderLadder(bids, asks) {
    const frag = document.createDocumentFragment();
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEx = exchangesOf(bid);
      const askEx = exchangesOf(ask);
      const rows = Math.max(bidEx.length, askEx.length, 1);
      const prototype = ladderRowPrototypes[i % NUM_PRICE_COLORS];
      for (let s = 0; s < rows; s++) {
        const tr = prototype.cloneNode(true);
        const cells = tr.cells;
        if (s < bidEx.length) {
          setSizeCell(cells[0], bidEx[s]);
          setCell(cells[1], exchangeName(bidEx[s]));
        }
        if (s === 0 && bid) setCell(cells[2], fmtPrice(bid.price));
        if (s === 0 && ask) setCell(cells[4], fmtPrice(ask.price));
        if (s < askEx.length) {
          setCell(cells[5], exchangeName(askEx[s]));
          setSizeCell(cells[6], askEx[s]);
        }
        frag.appendChild(tr);
      }
    }
    bookBody.replaceChildren(frag);
  }

  // The ladder cut to the depth label, as the slider draws it before a frame of the new depth.
  function redrawLadder() {
    const depth = parseInt(depthValue.textContent, 10);
    renderLadder(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  }

  // ---- statistics ----

  // Writing an unchanged text or class still invalidates style and layout; most values of a
  // frame repeat the previous one, so they are only written when they differ.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function setStat(node, text, className) {
    setText(node, text);
    const cls = className || '';
    if (node.className !== cls) node.className = cls;
  }

  function trend(v, bullAbove, bearBelow) {
    if (v > bullAbove) return 'stat-bull';
    if (v < bearBelow) return 'stat-bear';
    return '';
  }

  function resetStats() {
    for (const node of Object.values(stat)) setStat(node, '--');
  }

  function updateStats(p) {
    const pressure = p.pressure;
    if (isNum(pressure)) setStat(stat.pressure, pressure.toFixed(2), trend(pressure, 1.05, 0.95));
    else setStat(stat.pressure, '--');

    const z = p.pressure_z;
    if (isNum(z)) setStat(stat.zscore, fmtSigned(z, 2), trend(z, 1, -1));
    else setStat(stat.zscore, '--');

    for (const key of ['cum100', 'cum20', 'cum5']) {
      const v = p[key];
      if (isNum(v)) setStat(stat[key], fmtSigned(v, 1), trend(v, 0.5, -0.5));
      else setStat(stat[key], '--');
    }

    const up = p.upticks;
    const down = p.downticks;
    if (isNum(up) && isNum(down)) {
      setStat(stat.ticks, '\u2191' + up + ' \u2193' + down, trend(up - down, 2, -2));
    } else {
      setStat(stat.ticks, '--');
    }

    // Zero means "not known yet": keep whatever was shown before.
    if (isNum(p.total_volume) && p.total_volume > 0) setText(stat.vol, fmtVolume(p.total_volume));
    if (isNum(p.vwap) && p.vwap > 0) setText(stat.vwap, fmtPrice(p.vwap));
  }

  function setStatsVisible(visible) {
    statsBar.hidden = !visible;
    volumeBar.hidden = !visible;
  }

  // ---- drawing what a batch of events brought ----

  // The shell hands over every event queued since its last delivery in one call. What they
  // change is drawn once, after the whole batch: only the newest depth frame (each is the
  // whole book), and all new prints as one block on top of the tape.
  let pendingFrame = null;
  let pendingPrints = [];
  let drawScheduled = false;

  function scheduleDraw() {
    if (drawScheduled) return;
    drawScheduled = true;
    queueMicrotask(drawPending);
  }

  function drawPending() {
    drawScheduled = false;
    if (pendingFrame) {
      const frame = pendingFrame;
      pendingFrame = null;
      drawFrame(frame);
    }
    if (pendingPrints.length) {
      const prints = pendingPrints;
      pendingPrints = [];
      drawPrints(prints);
    }
  }

  // ---- events ----

  function onDepthUpdate(p) {
    lastBids = Array.isArray(p.bids) ? p.bids : [];
    lastAsks = Array.isArray(p.asks) ? p.asks : [];
    pendingFrame = p;
    scheduleDraw();
  }

  function drawFrame(p) {
    renderLadder(lastBids, lastAsks);

    setText($('tob-bid'), fmtPrice(p.best_bid));
    setText($('tob-ask'), fmtPrice(p.best_ask));
    setText($('tob-spread'), isNum(p.spread) ? p.spread.toFixed(4) : '--');
    setText($('spread-display'), isNum(p.spread) ? 'Spread: $' + fmtPrice(p.spread) : 'Spread: --');
    setText($('update-count'), 'Updates: ' + (isNum(p.update_count) ? p.update_count : '--'));

    updateStats(p);
  }

  function setConnectedLook(isConnected, text) {
    statusDot.className = isConnected ? 'connected' : 'disconnected';
    statusText.textContent = text;
    connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
    connectBtn.className = isConnected ? 'connected' : '';
  }

  function protocolName(protocol) {
    if (protocol === 'quic') return 'QUIC';
    if (protocol === 'quic-tunnel') return 'Tunnel';
    return 'WebSocket';
  }

  // A new session, or none, starts without the warning of the one before.
  function onConnectionStatus(p) {
    onFeedHealth({});
    connected = p.connected === true;
    setConnectedLook(connected, connected ? protocolName(p.protocol) : 'Disconnected');
    connectBtn.disabled = false;
  }

  // The back end reports only the turn to stale and back; the page counts the seconds between.
  function onFeedHealth(p) {
    clearInterval(feedHealthTimer);
    feedHealth.hidden = true;
    if (p.stale !== true) return;
    let seconds = isNum(p.quiet_ms) && p.quiet_ms > 0 ? Math.floor(p.quiet_ms / 1000) : 0;
    const show = () => { feedHealth.textContent = 'No data for ' + seconds++ + ' s'; };
    show();
    feedHealth.hidden = false;
    feedHealthTimer = setInterval(show, 1000);
  }

  function showCompany(info) {
    const p = info || {};
    const industry = isText(p.industry) ? p.industry : '';
    const category = isText(p.category) ? p.category : '';
    let line = isText(p.long_name) ? p.long_name : '';
    if (industry || category) line += ' | ' + industry + ' / ' + category;
    companyInfo.textContent = line;
  }

  const tapeRowPrototypes = Object.fromEntries(
    ['tas-up', 'tas-down', 'tas-flat'].map((cls) => [cls, rowPrototype(['tas-time', cls, cls, 'tas-exch'])]),
  );

  // The direction is decided as each print arrives, against the print before it; drawing
  // waits for the end of the batch.
  function onTradeUpdate(p) {
    const price = p.price;
    let cls = 'tas-flat';
    if (isNum(price)) {
      if (lastTradePrice !== null && price > lastTradePrice) cls = 'tas-up';
      else if (lastTradePrice !== null && price < lastTradePrice) cls = 'tas-down';
      lastTradePrice = price;
    }
    pendingPrints.push([cls, isText(p.time) ? p.time : '', fmtPrice(price), isNum(p.size) ? String(p.size) : '',
      isText(p.exchange) ? p.exchange : '', bigClass('big-print', p.size, viewSettings.printThreshold)]);
    // Prints beyond what the tape can show would only be drawn to be removed.
    if (pendingPrints.length > 2 * MAX_TAS_ROWS) pendingPrints.splice(0, pendingPrints.length - MAX_TAS_ROWS);
    scheduleDraw();
  }

  // One insertion for the whole batch, newest on top, so the tape is laid out once per batch
  // rather than once per print.
  function drawPrints(prints) {
    const frag = document.createDocumentFragment();
    const oldest = Math.max(0, prints.length - MAX_TAS_ROWS);
    for (let i = prints.length - 1; i >= oldest; i--) {
      const [cls, time, price, size, exchange, big] = prints[i];
      const tr = tapeRowPrototypes[cls].cloneNode(true);
      if (big) tr.className = big;
      const cells = tr.cells;
      setCell(cells[0], time);
      setCell(cells[1], price);
      setCell(cells[2], size);
      setCell(cells[3], exchange);
      frag.appendChild(tr);
    }
    const added = prints.length - oldest;
    if (added >= MAX_TAS_ROWS) {
      tasBody.replaceChildren(frag);
      return;
    }
    tasBody.insertBefore(frag, tasBody.firstChild);
    for (let extra = tasBody.childElementCount - MAX_TAS_ROWS; extra > 0; extra--) tasBody.lastElementChild.remove();
  }

  function hideLuldBar() {
    luldBar.hidden = true;
    $('luld-up').textContent = '--';
    $('luld-down').textContent = '--';
  }

  function onLuldConnectionStatus(p) {
    const isConnected = p.connected === true;
    luldDot.className = 'luld-dot ' + (isConnected ? 'connected' : 'disconnected');
    if (!isConnected) hideLuldBar();
  }

  function onLuldUpdate(p) {
    $('luld-up').textContent = fmtPrice(p.limit_up);
    $('luld-down').textContent = fmtPrice(p.limit_down);
    luldBar.hidden = false;
  }

  function onDepthStatus(text) {
    const shown = isText(text) ? text : '';
    depthStatusBar.textContent = shown;
    depthStatusBar.hidden = shown === '';
  }

  // A handler gets an object even when the payload is null or missing, so a malformed
  // event renders as "no data" instead of throwing inside the bridge's dispatch.
  function listen(name, handler, raw) {
    bridge.listen(name, (event) => {
      const payload = event ? event.payload : undefined;
      if (raw) handler(payload);
      else handler(payload && typeof payload === 'object' ? payload : {});
    });
  }

  // ---- connect / disconnect ----

  async function doConnect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (!symbol) return;
    symbolInput.value = symbol;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;
    lastTradePrice = null;
    pendingPrints = [];
    tasBody.replaceChildren();
    resetStats();
    try {
      // Success changes nothing here: the "connection-status" event re-enables the button.
      await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
    } catch (e) {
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

  // Prints already on the tape are marked again, so that the whole tape follows one threshold.
  function applyViewSettings(view) {
    viewSettings = view;
    redrawLadder();
    for (const tr of tasBody.rows) {
      tr.className = bigClass('big-print', Number(tr.cells[2].textContent), view.printThreshold);
    }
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

  // The back end runs any protocol it does not know as WebSocket, so the choice shows that.
  function protocolChoice(protocol) {
    if (!isText(protocol)) return 'quic';
    if (protocol === 'quic' || protocol === 'quic-tunnel') return protocol;
    return 'ws';
  }

  async function openSettings() {
    if (settingsOpen() || settingsOpening) return;
    settingsOpening = true;
    try {
      const s = (await invoke('get_settings')) || {};
      const text = (v) => (typeof v === 'string' ? v : '');
      $('settings-remote').value = text(s.remote);
      apiKeyInput.value = text(s.api_key);
      protocolSelect.value = protocolChoice(s.protocol);
      $('settings-quic-url').value = text(s.quic_url);
      $('settings-tunnel-quic-url').value = text(s.tunnel_quic_url);
      $('settings-tunnel-host').value = text(s.tunnel_ibkr_host);
    } catch (e) {
      console.error('get_settings failed:', e);
    }
    const view = await invoke('get_view_settings').then(viewSettingsOf, (e) => {
      console.error('get_view_settings failed:', e);
      return viewSettings;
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

  // ---- keyboard ----

  function isCtrl(e, key) {
    return e.ctrlKey && !e.altKey && !e.metaKey && (e.key || '').toLowerCase() === key;
  }

  function onDocumentKey(e) {
    if (isCtrl(e, ',')) {
      e.preventDefault();
      openSettings();
      return;
    }
    if (e.key === 'Escape') {
      if (settingsOpen()) closeSettings();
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

  // ---- start-up ----

  function wireControls() {
    connectBtn.addEventListener('click', () => (connected ? doDisconnect() : doConnect()));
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

    $('settings-btn').addEventListener('click', openSettings);
    $('settings-cancel').addEventListener('click', closeSettings);
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) closeSettings();
    });
    protocolSelect.addEventListener('change', showTunnelFields);
    apiKeyToggle.addEventListener('click', toggleKeyVisibility);
    saveBtn.addEventListener('click', saveSettings);

    document.addEventListener('keydown', onDocumentKey);
  }

  async function restoreState() {
    try {
      const s = (await invoke('get_state')) || {};
      if (isText(s.symbol)) symbolInput.value = s.symbol;
      if (isNum(s.depth)) {
        depthSlider.value = String(s.depth);
        depthValue.textContent = String(s.depth);
      }
      if (s.connected === true) {
        connected = true;
        setConnectedLook(true, isText(s.symbol) ? s.symbol : 'Connected');
      }
      if (s.company_info && typeof s.company_info === 'object') showCompany(s.company_info);
      if (typeof s.stats_visible === 'boolean') {
        statsCheckbox.checked = s.stats_visible;
        setStatsVisible(s.stats_visible);
      }
      if (typeof s.always_on_top === 'boolean') aotCheckbox.checked = s.always_on_top;
    } catch (e) {
      console.error('init failed:', e);
    }
    if (!connected) symbolInput.focus();
  }

  listen('depth-update', onDepthUpdate);
  listen('connection-status', onConnectionStatus);
  listen('company-info', showCompany);
  listen('trade-update', onTradeUpdate);
  listen('luld-connection-status', onLuldConnectionStatus);
  listen('luld-update', onLuldUpdate);
  listen('depth-status', onDepthStatus, true);
  listen('feed-health', onFeedHealth);
  wireControls();

  restoreState();
  invoke('get_version')
    .then((v) => { $('version-badge').textContent = 'v' + v; })
    .catch((e) => console.error('get_version failed:', e));
  invoke('get_view_settings')
    .then((v) => applyViewSettings(viewSettingsOf(v)))
    .catch((e) => console.error('get_view_settings failed:', e));
})();
