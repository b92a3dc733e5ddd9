'use strict';

// Around the heatmap's canvas: where the panel sits, the alert lines across it and the pointer's
// read-out. What lies at a point and where a price is drawn are the grid's, handed in by the
// heatmap, so that this side never reads the grid's state behind its back.
(function (Q) {
  const { $, fmtPrice, fmtVolume, clock, currentAlerts, onAlertsChange } = Q;

  // Beside the ladder the panel takes this share of the room the ladder leaves, when that is at
  // least BESIDE_MIN_PX; above it otherwise, as a band of ABOVE_SHARE of the book's height (at
  // least ABOVE_MIN_PX), as long as the ladder keeps MIN_LADDER_ROWS rows below it: the smallest
  // depth, one row a level. Where neither fits, the heatmap gives way, as the tape does, and its
  // box says so.
  const BESIDE_SHARE = 2 / 3;
  const BESIDE_MIN_PX = 160;
  const ABOVE_SHARE = 0.35;
  const ABOVE_MIN_PX = 48;
  const MIN_LADDER_ROWS = 10;
  const FLASH_MS = 3000;

  const body = document.body;
  const main = $('main');
  const bookSide = $('book-side');
  const tape = $('tas-panel');
  const panel = $('heatmap-panel');
  const heat = $('heatmap');
  const tip = $('heatmap-tip');
  const alertLayer = $('heatmap-alerts');
  const boxLabel = $('heatmap-checkbox').closest('label');
  const boxTip = boxLabel.dataset.tip;
  const AWAY_TIP = boxTip + '. Not shown now: the window has no room for it beside or above the ladder; ' +
    'it comes back in a larger window.';
  // Each line's flash ends FLASH_MS after its latest touch; a line given another price stops.
  const flashTimers = new WeakMap();

  function stopFlash(line) {
    clearTimeout(flashTimers.get(line));
    line.classList.remove('flash');
  }

  // grid: visible(), alertY(price) (CSS pixels from the top, or null off view), cellAt(x, y) (in the
  // canvas's pixels: {time, price, size, traded} or null), dpr(), recentreNow(), setPlace(place)
  // ('beside', 'above' or 'away').
  function heatPanel(grid) {
    function placeAlertLines() {
      const prices = grid.visible() ? currentAlerts() : [];
      const lines = [...alertLayer.children];
      while (lines.length < prices.length) {
        const line = document.createElement('div');
        line.className = 'heat-alert';
        alertLayer.appendChild(line);
        lines.push(line);
      }
      lines.forEach((line, i) => {
        const price = prices[i];
        const y = price === undefined ? null : grid.alertY(price);
        const text = price === undefined ? '' : String(price);
        if (line.dataset.price !== text) stopFlash(line);
        line.hidden = y === null;
        line.style.top = (y === null ? -1 : y) + 'px';
        line.dataset.price = text;
      });
    }

    function flashAlertLines(prices) {
      placeAlertLines();
      for (const line of alertLayer.children) {
        if (!prices.some((p) => String(p) === line.dataset.price)) continue;
        stopFlash(line);
        void line.offsetWidth;
        line.classList.add('flash');
        flashTimers.set(line, setTimeout(() => line.classList.remove('flash'), FLASH_MS));
      }
    }

    // The ladder's columns at their narrowest, with its scroll bar: what it must keep beside the
    // panel.
    function ladderWidth() {
      let sum = 0;
      for (const th of document.querySelectorAll('#book-header th')) sum += parseFloat(getComputedStyle(th).minWidth) || 0;
      const scroll = $('book-scroll');
      return Math.ceil(sum + (scroll.offsetWidth - scroll.clientWidth) + 1);
    }

    // The ladder's rows that would be left under a band above it: the book's height less the
    // band, the statistics and the ladder's head.
    function rowsLeftUnderBand() {
      const height = main.clientHeight;
      const band = Math.max(ABOVE_MIN_PX, Math.floor(height * ABOVE_SHARE));
      const head = $('stats-area').offsetHeight + $('book-head').offsetHeight;
      const row = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')) || 15;
      return Math.floor((height - band - head) / row);
    }

    function arrange() {
      if (!grid.visible()) return;
      const ladder = ladderWidth();
      bookSide.style.setProperty('--ladder-min', ladder + 'px');
      const tapeStyle = getComputedStyle(tape);
      const tapeInFlow = tapeStyle.display !== 'none' && tapeStyle.position !== 'absolute';
      const room = main.clientWidth - (tapeInFlow ? tape.offsetWidth : 0) - ladder;
      const place = room * BESIDE_SHARE >= BESIDE_MIN_PX ? 'beside' : rowsLeftUnderBand() >= MIN_LADDER_ROWS ? 'above' : 'away';
      if (place === 'beside' && (panel.parentNode !== main || panel.nextElementSibling !== bookSide)) main.insertBefore(panel, bookSide);
      if (place === 'above' && (panel.parentNode !== bookSide || bookSide.firstElementChild !== panel)) bookSide.insertBefore(panel, bookSide.firstChild);
      for (const where of ['beside', 'above', 'away']) body.classList.toggle('heatmap-' + where, where === place);
      const tipText = place === 'away' ? AWAY_TIP : boxTip;
      if (boxLabel.dataset.tip !== tipText) boxLabel.dataset.tip = tipText;
      if (place === 'away') tip.hidden = true;
      grid.setPlace(place);
    }

    function unarrange() {
      body.classList.remove('heatmap-beside', 'heatmap-above', 'heatmap-away');
      boxLabel.dataset.tip = boxTip;
      tip.hidden = true;
    }

    function onPointerMove(e) {
      const rect = heat.getBoundingClientRect();
      const dpr = grid.dpr();
      const cell = grid.cellAt((e.clientX - rect.left) * dpr, (e.clientY - rect.top) * dpr);
      if (!cell) {
        tip.hidden = true;
        return;
      }
      let text = clock(cell.time) + '  ' + fmtPrice(cell.price) + '  size ' + fmtVolume(cell.size);
      if (cell.traded > 0) text += '  traded ' + fmtVolume(cell.traded);
      tip.textContent = text;
      tip.hidden = false;
      const x = e.clientX - rect.left;
      const y = e.clientY - rect.top;
      const w = tip.offsetWidth;
      const h = tip.offsetHeight;
      tip.style.left = Math.max(0, Math.min(x + 10, rect.width - w)) + 'px';
      tip.style.top = (y + 14 + h <= rect.height ? y + 14 : Math.max(0, y - 6 - h)) + 'px';
    }

    onAlertsChange((touched) => (touched ? flashAlertLines(touched) : placeAlertLines()));
    new ResizeObserver(arrange).observe(main);
    panel.addEventListener('pointermove', onPointerMove);
    panel.addEventListener('pointerleave', () => { tip.hidden = true; });
    panel.addEventListener('dblclick', () => grid.recentreNow());

    return { placeAlertLines, arrange, unarrange };
  }

  Object.assign(Q, { heatPanel });
})(window.Quorvane);
