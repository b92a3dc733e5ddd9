'use strict';

// What the back end's events change on the page: the ladder and top of book, the tape, the
// connection, link and feed-health status, the company line and the LULD band.
(function (Q) {
  const { state, $, isNum, isText, fmtPrice, bigClass, setText, setCell, rowPrototype, guarded } = Q;
  const { protocolInUse } = Q;
  const { keepBook, drawLadder, updateStats } = Q;
  const { onViewFrame, onViewPrint, onViewSession } = Q;

  const MAX_TAS_ROWS = 200;

  const connectBtn = $('connect-btn');
  const statusDot = $('status-dot');
  const statusText = $('status-text');
  const feedHealth = $('feed-health');
  const luldDot = $('luld-dot');
  const depthStatusBar = $('depth-status-bar');
  const companyInfo = $('company-info');
  const luldBar = $('luld-bar');
  const tasBody = $('tas-body');
  const bookWarning = $('book-warning');

  let lastTradePrice = null;
  let feedHealthTimer = null;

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

  // A frame that cannot be drawn is skipped (and said once), and the prints of its batch are
  // drawn all the same: one bad frame never stops the window.
  function drawPending() {
    drawScheduled = false;
    if (pendingFrame) {
      const frame = pendingFrame;
      pendingFrame = null;
      guarded('depth-update frame', () => drawFrame(frame));
    }
    if (pendingPrints.length) {
      const prints = pendingPrints;
      pendingPrints = [];
      guarded('batch of prints', () => drawPrints(prints));
    }
  }

  // ---- events ----

  function onDepthUpdate(p) {
    if (state.awaitingSession) return;  // the ended session's, still on its way
    lastFrameAt = Date.now();
    bookHealth = p.book_health && typeof p.book_health === 'object' ? p.book_health : null;
    showBookWarning();
    keepBook(p);
    // Every frame, not only the one drawn: an alert touched and left within one batch still counts.
    onViewFrame(p);
    pendingFrame = p;
    scheduleDraw();
  }

  function drawFrame(p) {
    drawLadder();

    setText($('tob-bid'), fmtPrice(p.best_bid));
    setText($('tob-ask'), fmtPrice(p.best_ask));
    setText($('tob-spread'), isNum(p.spread) ? p.spread.toFixed(4) : '--');
    setText($('spread-display'), isNum(p.spread) ? 'Spread: $' + fmtPrice(p.spread) : 'Spread: --');
    setText($('update-count'), 'Updates: ' + (isNum(p.update_count) ? p.update_count : '--'));

    updateStats(p);
  }

  // ---- connection and link status ----

  // What the status shows comes from three things: whether a session runs (from
  // "connection-status"), the text naming it (its protocol, once the back end has said which
  // one it runs) and the state of its link to the feed, once the session has reported one
  // ("feed-link"). A host that never reports the link shows the session alone, as before.
  const LINK_STATES = ['connecting', 'live', 'retrying'];
  const PROTOCOL_LABELS = { ws: 'WebSocket', quic: 'QUIC', 'quic-tunnel': 'Tunnel' };
  let sessionLabel = 'Disconnected';
  let link = null;            // { state, detail, seconds } or null
  let linkSeen = false;       // any link or session event since the page started
  let sessionHeard = false;   // any session event since the page started
  let retryTimer = null;
  let statusSeq = 0;

  function linkOf(p) {
    if (!p || typeof p !== 'object' || !LINK_STATES.includes(p.state)) return null;
    const ms = p.retry_in_ms;
    return {
      state: p.state,
      detail: isText(p.detail) ? p.detail : '',
      seconds: isNum(ms) ? Math.max(0, Math.ceil(ms / 1000)) : null,
    };
  }

  function retryText(l) {
    const when = l.seconds === null ? 'Retrying' : 'Retrying in ' + l.seconds + ' s';
    return l.detail ? when + ' \u2014 ' + l.detail : when;
  }

  // ---- what the book on screen is worth ----

  // While the link is not live the ladder, top of book and statistics are the last ones the
  // feed gave: they are shown as such, with how old they are, and the link's words in full
  // (the toolbar may only have room for the start of them). A live book that may have lost
  // updates says so with the back end's words. A paused replay is still on purpose.
  let lastFrameAt = null;
  let bookHealth = null;
  let ageTimer = null;

  function ageText() {
    if (lastFrameAt === null) return 'no update yet';
    const s = Math.max(0, Math.floor((Date.now() - lastFrameAt) / 1000));
    return 'last update ' + s + ' s ago';
  }

  function showBookWarning() {
    const down = state.connected && link !== null && link.state !== 'live' &&
      !(state.replay && state.replay.quiet);
    document.body.classList.toggle('feed-down', down);
    let text = '';
    let kind = '';
    if (down) {
      text = (link.state === 'connecting' ? 'Connecting' : retryText(link)) + ' \u2014 ' + ageText();
      kind = 'down';
    } else if (state.connected && bookHealth && bookHealth.verified === false && isText(bookHealth.text)) {
      text = bookHealth.text;
      kind = 'unverified';
    }
    setText(bookWarning, text);
    if (bookWarning.className !== kind) bookWarning.className = kind;
    bookWarning.hidden = text === '';
    if (down && ageTimer === null) {
      ageTimer = setInterval(showBookWarning, 1000);
    } else if (!down && ageTimer !== null) {
      clearInterval(ageTimer);
      ageTimer = null;
    }
  }

  // The detail comes from the network and goes in as text only.
  function showStatus() {
    let dot = state.connected ? 'connected' : 'disconnected';
    let text = state.connected ? sessionLabel : 'Disconnected';
    let tip = '';
    if (state.connected && link && link.state !== 'live') {
      dot = 'linking';
      text = link.state === 'connecting' ? 'Connecting\u2026' : retryText(link);
      if (link.state === 'retrying') tip = text;
    }
    if (statusDot.className !== dot) statusDot.className = dot;
    setText(statusText, text);
    if (tip) statusText.dataset.tip = tip;
    else delete statusText.dataset.tip;
    showBookWarning();
  }

  function setLink(next) {
    clearInterval(retryTimer);
    retryTimer = null;
    link = next;
    if (link && link.state === 'retrying' && link.seconds !== null && link.seconds > 0) {
      retryTimer = setInterval(() => {
        link.seconds -= 1;
        if (link.seconds <= 0) {
          clearInterval(retryTimer);
          retryTimer = null;
        }
        showStatus();
      }, 1000);
    }
    showStatus();
  }

  function setConnectedLook(isConnected, label) {
    sessionLabel = label;
    showStatus();
    connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
    connectBtn.className = isConnected ? 'connected' : '';
  }

  // A new session, or none, starts without the warning and the link state of the one before.
  // The protocol's label is the one the back end runs the setting as; a later event wins over
  // a late answer.
  function onConnectionStatus(p) {
    linkSeen = true;
    sessionHeard = true;
    onFeedHealth({});
    state.connected = p.connected === true;
    if (state.connected) state.awaitingSession = false;
    // A session's last update is its own: the age shown is never the one before's.
    bookHealth = null;
    lastFrameAt = null;
    onViewSession(p);
    const seq = ++statusSeq;
    setLink(null);
    setConnectedLook(state.connected, state.connected ? 'Connected' : 'Disconnected');
    connectBtn.disabled = false;
    if (state.connected) nameSession(p.protocol, seq);
  }

  // The one rule for the text that names a session, however the page heard of it (its
  // announcement, or the state a reloaded page finds): "Replay" for a recording, else the
  // protocol the back end runs the setting as, asked; "Connected" until the answer comes.
  function nameSession(protocol, seq) {
    // A replay is no setting's protocol: there is nothing to ask.
    if (protocol === 'replay') {
      sessionLabel = 'Replay';
      showStatus();
      return;
    }
    protocolInUse(protocol).then((name) => {
      if (seq !== statusSeq) return;
      sessionLabel = PROTOCOL_LABELS[name];
      showStatus();
    });
  }

  // Kept also while the page does not yet know of the session (an event can come before the
  // start-up state); shown only while one is connected.
  function onFeedLink(p) {
    const next = linkOf(p);
    if (!next) return;
    linkSeen = true;
    setLink(next);
  }

  // The session the back end already ran when the page loaded. Its link state from get_state
  // is older than any link or session event that came in the meantime.
  // A back end that does not say the session's protocol (an older one) leaves the symbol, as
  // such a back end's page showed it.
  function restoreSession(symbol, protocol, feedLink, health) {
    if (sessionHeard) return;  // an announcement already told of a newer session
    state.connected = true;
    if (lastFrameAt === null && health && typeof health === 'object') bookHealth = health;
    const named = isText(protocol);
    setConnectedLook(true, named || !isText(symbol) ? 'Connected' : symbol);
    if (!linkSeen) setLink(linkOf(feedLink));
    if (named) nameSession(protocol, ++statusSeq);
  }

  // The back end reports only the turn to stale and back; the page counts the seconds between.
  // Keep-alives do not end a quiet spell, so the text says what is missing: market data. A
  // replay that is paused or over is quiet because the user made it so.
  function onFeedHealth(p) {
    clearInterval(feedHealthTimer);
    feedHealth.hidden = true;
    if (p.stale !== true || (state.replay && state.replay.quiet)) return;
    let seconds = isNum(p.quiet_ms) && p.quiet_ms > 0 ? Math.floor(p.quiet_ms / 1000) : 0;
    const show = () => { feedHealth.textContent = 'No market data for ' + seconds++ + ' s'; };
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
    if (state.awaitingSession) return;  // the ended session's, still on its way
    const price = p.price;
    let cls = 'tas-flat';
    if (isNum(price)) {
      if (lastTradePrice !== null && price > lastTradePrice) cls = 'tas-up';
      else if (lastTradePrice !== null && price < lastTradePrice) cls = 'tas-down';
      lastTradePrice = price;
    }
    onViewPrint(p, cls);
    pendingPrints.push([cls, isText(p.time) ? p.time : '', fmtPrice(price), isNum(p.size) ? String(p.size) : '',
      isText(p.exchange) ? p.exchange : '', bigClass('big-print', p.size, state.viewSettings.printThreshold)]);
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

  // A new connection starts an empty tape, prints still waiting for their batch included, and
  // its first print has no print before it to take a direction from.
  function clearTape() {
    lastTradePrice = null;
    pendingPrints = [];
    tasBody.replaceChildren();
  }

  // Prints already on the tape are marked again, so that the whole tape follows one threshold.
  function markTape(threshold) {
    for (const tr of tasBody.rows) {
      tr.className = bigClass('big-print', Number(tr.cells[2].textContent), threshold);
    }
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

  Object.assign(Q, {
    onDepthUpdate, onConnectionStatus, onFeedLink, onFeedHealth, showCompany, onTradeUpdate,
    onLuldConnectionStatus, onLuldUpdate, onDepthStatus,
    restoreSession, clearTape, markTape, hideLuldBar,
  });
})(window.Quorvane);
