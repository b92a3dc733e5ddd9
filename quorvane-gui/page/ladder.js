'use strict';

// The price ladder and the statistics bars above it, as a depth frame fills them.
(function (Q) {
  const { state, $, isNum, isText, fmtPrice, fmtVolume, fmtSigned, setText, setCell, rowPrototype, bigClass } = Q;
  const { alertMarks } = Q;

  const NUM_PRICE_COLORS = 6;
  const SEPARATOR = '\u2502';

  const bookBody = $('book-body');
  const depthValue = $('depth-value');
  const statsArea = $('stats-area');
  const statsBar = $('stats-bar');
  const volumeBar = $('volume-bar');

  // The statistics' elements by the key after "stat-" in their ids.
  const stat = Object.fromEntries(
    ['pressure', 'zscore', 'cum100', 'cum20', 'cum5', 'ticks', 'vol', 'vwap'].map((k) => [k, $('stat-' + k)]),
  );

  // The book of the newest frame, kept as it arrives: the slider redraws it before the frame
  // itself is drawn.
  let lastBids = [];
  let lastAsks = [];

  // ---- ladder ----

  function exchangesOf(level) {
    return level && Array.isArray(level.exchanges) ? level.exchanges : [];
  }

  // An exchange entry is a [name, size] pair.
  function exchangeName(entry) {
    const name = Array.isArray(entry) ? entry[0] : null;
    return isText(name) ? name : 'L1';
  }

  function setSizeCell(td, entry) {
    const size = Array.isArray(entry) ? entry[1] : null;
    if (!isNum(size)) return;
    td.textContent = String(size);
    const big = bigClass('big-order', size, state.viewSettings.orderThreshold);
    if (big) td.className += ' ' + big;
  }

  const LADDER_CELLS = ['bid size', 'bid exch', 'bid price', 'sep', 'ask price', 'ask exch', 'ask size'];
  const ladderRowPrototypes = Array.from({ length: NUM_PRICE_COLORS }, (_, i) => {
    const tr = rowPrototype(LADDER_CELLS, 'price-color-' + i);
    tr.cells[3].textContent = SEPARATOR;
    return tr;
  });

  // Who follows the ladder's rows (the heatmap beside it lines up with them): told the levels of
  // every ladder drawn. A fault there never stops the ladder.
  const drawnListeners = [];
  function onLadderDrawn(fn) {
    drawnListeners.push(fn);
  }

  // Built off-document and swapped in with one replaceChildren, so that the user never sees a
  // half-built ladder and a frame costs one style and layout pass, not one per row.
  function renderLadder(bids, asks) {
    const frag = document.createDocumentFragment();
    const alertOf = alertMarks();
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
        if (s === 0 && alertOf) {
          if (bid) cells[2].className += alertOf(bid.price);
          if (ask) cells[4].className += alertOf(ask.price);
        }
        if (s < askEx.length) {
          setCell(cells[5], exchangeName(askEx[s]));
          setSizeCell(cells[6], askEx[s]);
        }
        frag.appendChild(tr);
      }
    }
    bookBody.replaceChildren(frag);
    for (const fn of drawnListeners) {
      try {
        fn(bids, asks);
      } catch (e) {
        console.error('a ladder listener failed:', e);
      }
    }
  }

  function keepBook(frame) {
    lastBids = Array.isArray(frame.bids) ? frame.bids : [];
    lastAsks = Array.isArray(frame.asks) ? frame.asks : [];
  }

  function drawLadder() {
    renderLadder(lastBids, lastAsks);
  }

  // The ladder cut to the depth label, as the slider draws it before a frame of the new depth.
  function redrawLadder() {
    const depth = parseInt(depthValue.textContent, 10);
    renderLadder(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  }

  // ---- statistics ----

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
    statsArea.hidden = !visible;
    statsBar.hidden = !visible;
    volumeBar.hidden = !visible;
  }

  Object.assign(Q, { keepBook, drawLadder, redrawLadder, resetStats, updateStats, setStatsVisible, onLadderDrawn });
})(window.Quorvane);
