'use strict';

// Price alerts: a line at a price of the symbol in view, set or cleared with a right-click on a
// ladder price (or A while the pointer is on it), kept by symbol in view.json. The best bid or
// ask reaching the line is told once: the line flashes, the footer says so and the alert tone
// plays. The footer's status line is also where the view's quick changes report a refusal.
(function (Q) {
  const { $, isNum, isText, fmtPrice, errorText, invoke } = Q;
  const { alertTone } = Q;

  const MAX_PER_SYMBOL = 50;
  const MAX_SYMBOLS = 500;
  const FLASH_MS = 3000;
  const STATUS_MS = 15000;

  const symbolInput = $('symbol-input');
  const bookBody = $('book-body');
  const overlay = $('settings-overlay');
  const statusLine = $('view-status');
  const dialogList = $('settings-alerts');

  // Prices are compared on a grid finer than any the ladder shows, so that 10.1 and 10.10 are one.
  const keyOf = (price) => Math.round(price * 10000);

  let alerts = {};            // symbol -> prices, ascending
  let sessionSymbol = '';     // the symbol of the running session, once it is announced
  // By price key, for the symbol in view: where each quote stood against the alert price at the
  // last frame (-1 below, 0 at, 1 above, null not known) and whether a touch may be told.
  let watch = new Map();
  let watchedSymbol = null;
  const hitUntil = new Map();  // price key -> when its flash ends
  let flashTimer = null;
  let statusTimer = null;
  const listeners = [];

  // ---- what is kept ----

  // Whatever the back end gave, as a clean map: a symbol's bad prices are dropped, not the symbol.
  function alertsOf(v) {
    const out = {};
    if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
    for (const [symbol, prices] of Object.entries(v)) {
      if (!isText(symbol) || symbol.length > 32 || !Array.isArray(prices)) continue;
      const clean = [...new Set(prices.filter((p) => isNum(p) && p > 0))].sort((a, b) => a - b);
      if (clean.length) out[symbol] = clean.slice(0, MAX_PER_SYMBOL);
    }
    return out;
  }

  function currentSymbol() {
    return sessionSymbol || symbolInput.value.trim().toUpperCase();
  }

  function currentAlerts() {
    return alerts[currentSymbol()] || [];
  }

  function onAlertsChange(listener) {
    listeners.push(listener);
  }

  function changed() {
    for (const listener of listeners) listener();
    if (Q.redrawLadder) Q.redrawLadder();
  }

  // Each change is counted, so that a refusal takes back its own change and no later one.
  let version = 0;

  function setAlerts(map) {
    alerts = alertsOf(map);
    version += 1;
    changed();
  }

  function isFlashing(price) {
    const until = hitUntil.get(keyOf(price));
    return until !== undefined && performance.now() < until;
  }

  // For one drawing of the ladder: the class each price cell takes (its alert line, and while it
  // flashes, the touch), or null while the symbol has no alerts, the usual case, which then costs
  // the ladder nothing.
  function alertMarks() {
    const list = alerts[currentSymbol()];
    if (!list) return null;
    const marks = new Map(list.map((p) => [keyOf(p), isFlashing(p) ? ' alert-price alert-hit' : ' alert-price']));
    return (price) => (isNum(price) ? marks.get(keyOf(price)) || '' : '');
  }

  // ---- the status line ----

  function showViewStatus(text) {
    clearTimeout(statusTimer);
    statusLine.textContent = text;
    statusLine.dataset.tip = text;
    statusLine.hidden = text === '';
    if (text) statusTimer = setTimeout(() => showViewStatus(''), STATUS_MS);
  }

  // ---- setting and clearing ----

  // The map with the symbol's list replaced, or a reason it cannot be kept.
  function withList(symbol, list) {
    const next = { ...alerts };
    if (list.length) next[symbol] = list;
    else delete next[symbol];
    if (list.length > MAX_PER_SYMBOL) return 'at most ' + MAX_PER_SYMBOL + ' alerts for one symbol';
    if (Object.keys(next).length > MAX_SYMBOLS) return 'alerts for at most ' + MAX_SYMBOLS + ' symbols';
    return next;
  }

  // The change shows at once; a refusal by the back end takes it back and says why.
  async function toggleAlert(price) {
    const symbol = currentSymbol();
    if (!isNum(price) || price <= 0 || !symbol || symbol.length > 32) return;
    const list = alerts[symbol] || [];
    const key = keyOf(price);
    const had = list.some((p) => keyOf(p) === key);
    const nextList = had ? list.filter((p) => keyOf(p) !== key) : [...list, price].sort((a, b) => a - b);
    const next = withList(symbol, nextList);
    if (typeof next === 'string') {
      showViewStatus('Alert not set: ' + next);
      return;
    }
    const before = alerts;
    setAlerts(next);
    const mine = version;
    showViewStatus((had ? 'Alert cleared at ' : 'Alert set at ') + fmtPrice(price) + ' for ' + symbol);
    try {
      await invoke('update_view_settings', { alerts: next });
    } catch (e) {
      if (version === mine) setAlerts(before);
      showViewStatus('Alerts not saved: ' + errorText(e));
    }
  }

  // The price of the side of the ladder row under an element: a level's first row holds the price,
  // the rows of its other exchanges below it hold none.
  function ladderPriceAt(el) {
    const td = el instanceof Element ? el.closest('#book-body td') : null;
    if (!td) return null;
    const side = td.classList.contains('ask') ? 4 : td.classList.contains('bid') ? 2 : -1;
    if (side < 0) return null;
    for (let tr = td.parentElement; tr; tr = tr.previousElementSibling) {
      const text = tr.cells[side].textContent;
      if (text !== '') {
        const price = Number(text);
        return isNum(price) ? price : null;
      }
    }
    return null;
  }

  let pointer = null;

  function typingInto(el) {
    if (!(el instanceof Element)) return false;
    if (el.closest('textarea, select, [contenteditable="true"]')) return true;
    return el.tagName === 'INPUT' && !['checkbox', 'radio', 'range', 'button'].includes(el.type);
  }

  function onKey(e) {
    if ((e.key !== 'a' && e.key !== 'A') || e.ctrlKey || e.altKey || e.metaKey || e.repeat) return;
    if (!overlay.hidden || typingInto(e.target) || !pointer) return;
    // The ladder moves under a still pointer: the price is the one there now.
    const price = ladderPriceAt(document.elementFromPoint(pointer.x, pointer.y));
    if (price === null) return;
    e.preventDefault();
    toggleAlert(price);
  }

  function wireLadder() {
    bookBody.addEventListener('contextmenu', (e) => {
      const price = ladderPriceAt(e.target);
      if (price === null) return;
      e.preventDefault();
      toggleAlert(price);
    });
    bookBody.addEventListener('pointermove', (e) => { pointer = { x: e.clientX, y: e.clientY }; }, { passive: true });
    bookBody.addEventListener('pointerleave', () => { pointer = null; });
    document.addEventListener('keydown', onKey);
  }

  // ---- touches ----

  function sideOf(quote, key) {
    if (!isNum(quote)) return null;
    const d = keyOf(quote) - key;
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  }

  // A quote touches the price when it is at it, or when it has gone from one side of it to the
  // other since the last frame. A touch is told once; the alert is armed again by a frame on
  // which neither quote touches it.
  function alertsFrame(p) {
    const symbol = currentSymbol();
    if (symbol !== watchedSymbol) {
      watch = new Map();
      watchedSymbol = symbol;
    }
    const list = alerts[symbol];
    if (!list) return;
    const told = [];
    for (const price of list) {
      const key = keyOf(price);
      let w = watch.get(key);
      if (!w) watch.set(key, (w = { bid: null, ask: null, armed: true }));
      const touched = [];
      for (const side of ['bid', 'ask']) {
        const now = sideOf(p['best_' + side], key);
        if (now === null) continue;
        if (now === 0 || (w[side] !== null && w[side] !== 0 && now !== w[side])) touched.push(side);
        w[side] = now;
      }
      if (touched.length && w.armed) told.push([price, touched]);
      w.armed = touched.length === 0;
    }
    if (told.length) touch(symbol, told);
  }

  function touch(symbol, told) {
    const until = performance.now() + FLASH_MS;
    for (const [price] of told) hitUntil.set(keyOf(price), until);
    const [price, sides] = told[told.length - 1];
    showViewStatus('Alert ' + symbol + ' ' + fmtPrice(price) + ': best ' + sides.join(' and ') + ' reached it');
    alertTone();
    for (const listener of listeners) listener(told.map(([p]) => p));
    clearTimeout(flashTimer);
    flashTimer = setTimeout(endFlash, FLASH_MS);
  }

  function endFlash() {
    const now = performance.now();
    for (const [key, until] of hitUntil) if (until <= now) hitUntil.delete(key);
    if (Q.redrawLadder) Q.redrawLadder();
  }

  // A session of another symbol starts its alerts afresh.
  function alertsSession(p) {
    sessionSymbol = p.connected === true && isText(p.symbol) ? p.symbol.toUpperCase() : '';
    changed();
  }

  // ---- the dialog's list ----

  // Removals in the dialog are kept until Save, like its other fields.
  let staged = {};

  function renderDialogList() {
    const rows = [];
    // The symbol in view first, the others by name.
    const first = currentSymbol();
    const symbols = Object.keys(staged).sort((a, b) => (b === first) - (a === first) || (a < b ? -1 : a > b ? 1 : 0));
    for (const symbol of symbols) {
      for (const price of staged[symbol]) {
        const row = document.createElement('div');
        row.className = 'alert-row';
        const label = document.createElement('span');
        label.textContent = symbol + ' ' + fmtPrice(price);
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.textContent = 'Remove';
        remove.setAttribute('aria-label', 'Remove the alert at ' + fmtPrice(price) + ' for ' + symbol);
        remove.addEventListener('click', () => {
          const left = staged[symbol].filter((x) => x !== price);
          if (left.length) staged[symbol] = left;
          else delete staged[symbol];
          renderDialogList();
        });
        row.append(label, remove);
        rows.push(row);
      }
    }
    if (!rows.length) {
      const none = document.createElement('div');
      none.className = 'field-hint';
      none.textContent = 'None.';
      rows.push(none);
    }
    dialogList.replaceChildren(...rows);
  }

  function fillAlertList(map) {
    staged = alertsOf(map);
    renderDialogList();
  }

  function stagedAlerts() {
    return alertsOf(staged);
  }

  wireLadder();

  Object.assign(Q, {
    alertsOf, setAlerts, currentAlerts, currentSymbol, alertMarks, onAlertsChange, isFlashing,
    toggleAlert, alertsFrame, alertsSession, showViewStatus, fillAlertList, stagedAlerts,
  });
})(window.Quorvane);
