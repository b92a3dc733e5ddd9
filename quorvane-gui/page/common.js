'use strict';

// What the page's scripts share. They are classic scripts run in the order index.html lists
// them (modules would not load from disk, where the page tests open the page), so each takes
// what it uses from this one object and adds what later ones use; this one comes first.
window.Quorvane = (function () {
  // The shell defines the bridge before the page's scripts run; everything the page shows
  // comes through it, and every user action goes back through it.
  const bridge = window.__QUORVANE__;

  // What more than one script reads or writes. The view settings are those last known to be
  // stored: thresholds in shares, 0 meaning off. The replay is the recording being played, as
  // its last "replay-status" gave it, or null for a live session or none; `quiet` is true while
  // it is paused or over, when no data is what the user asked for.
  // `awaitingSession` is true from a Connect until its session announces itself: the events the
  // ended session still had on their way belong to it, not to the tape and ladder of the next.
  const state = {
    connected: false,
    viewSettings: { orderThreshold: 0, printThreshold: 0, staleAfterMs: 0 },
    replay: null,
    awaitingSession: false,
  };

  const $ = (id) => document.getElementById(id);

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

  // ---- the bridge ----

  function invoke(command, args) {
    return bridge.invoke(command, args || {});
  }

  // For commands whose failure the user is not shown.
  function invokeQuietly(command, args) {
    invoke(command, args).catch((e) => console.error(command + ' failed:', e));
  }

  // Which protocol the back end runs for a setting's text ("ws", "quic" or "quic-tunnel"): its
  // rule, asked rather than copied. A reply that is not one of them reads as "ws".
  const PROTOCOLS = ['ws', 'quic', 'quic-tunnel'];
  async function protocolInUse(setting) {
    const name = await invoke('get_protocol', { protocol: isText(setting) ? setting : '' }).catch(
      (e) => {
        console.error('get_protocol failed:', e);
        return 'ws';
      });
    return PROTOCOLS.includes(name) ? name : 'ws';
  }

  // A handler gets an object even when the payload is null or missing, so a malformed
  // event renders as "no data" instead of throwing inside the bridge's dispatch. An event the
  // page cannot apply is skipped, and said once in the console: the next one is drawn.
  const skipped = new Set();
  function guarded(what, fn) {
    try {
      fn();
    } catch (e) {
      if (skipped.has(what)) return;
      skipped.add(what);
      console.error('a "' + what + '" could not be applied and was skipped (said once):', e);
    }
  }

  function listen(name, handler, raw) {
    bridge.listen(name, (event) => guarded(name, () => {
      const payload = event ? event.payload : undefined;
      if (raw) handler(payload);
      else handler(payload && typeof payload === 'object' ? payload : {});
    }));
  }

  // ---- cells and rows ----

  // A size at or over a threshold (0 is off) is marked, from twice the threshold as "huge" too.
  function bigClass(base, size, threshold) {
    if (!(threshold > 0 && isNum(size) && size >= threshold)) return '';
    return size >= 2 * threshold ? base + ' huge' : base;
  }

  const pad = (n) => String(n).padStart(2, '0');

  // ---- the window's one clock ----

  // Every time the window shows of its own (the replay's bar and badge, the heatmap's scale and
  // read-out) is told in one zone: the exchange's unless the user chose the computer's own
  // ("local"). The tape's times are the feed's own text and stay as they come.
  const EXCHANGE_ZONE = 'America/New_York';
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  let timeZone = EXCHANGE_ZONE;
  let timeParts = null;
  let dayParts = null;
  const zoneListeners = [];

  function formatsFor(zone) {
    const tz = zone === 'local' ? undefined : zone;
    return [
      new Intl.DateTimeFormat('en-GB', { timeZone: tz, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }),
      new Intl.DateTimeFormat('en-GB', { timeZone: tz, day: 'numeric', month: 'numeric', year: 'numeric' }),
    ];
  }

  // Whether the engine knows the zone ("local" it always does).
  function knownTimeZone(zone) {
    if (zone === 'local') return true;
    if (!isText(zone)) return false;
    try {
      formatsFor(zone);
      return true;
    } catch (e) {
      return false;
    }
  }

  // A zone the engine does not know leaves the one in force; false says so.
  function setTimeZone(zone) {
    const next = isText(zone) ? zone : EXCHANGE_ZONE;
    if (next === timeZone && timeParts) return true;
    if (!knownTimeZone(next)) return false;
    [timeParts, dayParts] = formatsFor(next);
    timeZone = next;
    for (const fn of zoneListeners) fn();
    return true;
  }

  // Called whenever the zone changes, so that every time on screen is told in the new one.
  function onTimeZone(fn) {
    zoneListeners.push(fn);
  }

  function partsOf(format, ms) {
    const out = {};
    for (const p of format.formatToParts(new Date(ms))) out[p.type] = p.value;
    return out;
  }

  // A time of day, HH:MM:SS, in the window's zone.
  function clock(ms) {
    if (!timeParts) setTimeZone(timeZone);
    const p = partsOf(timeParts, ms);
    return p.hour + ':' + p.minute + ':' + p.second;
  }

  // A date, "16 Dec 2026", in the window's zone.
  function day(ms) {
    if (!dayParts) setTimeZone(timeZone);
    const p = partsOf(dayParts, ms);
    return Number(p.day) + ' ' + MONTHS[Number(p.month) - 1] + ' ' + p.year;
  }

  // How the zone is named where a time is explained: "New York time", "local time".
  function zoneName() {
    if (timeZone === EXCHANGE_ZONE) return 'New York time';
    if (timeZone === 'local') return 'local time';
    return timeZone.replace(/_/g, ' ') + ' time';
  }

  // Writing an unchanged text or class still invalidates style and layout; most values of a
  // frame repeat the previous one, so they are only written when they differ.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // A number field's whole number that `ok` accepts, or null once the user is told `problem` and
  // the field has the focus. An emptied field is no choice of 0: Number('') would quietly give
  // it, and text a number field cannot parse reads as '' as well.
  function readWholeField(field, ok, problem) {
    const text = field.value.trim();
    const n = Number(text);
    if (text !== '' && Number.isInteger(n) && ok(n)) return n;
    alert('Failed to save settings: ' + problem);
    field.focus();
    return null;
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

  return {
    state, $,
    isNum, isText, fmtPrice, fmtVolume, fmtSigned, errorText,
    invoke, invokeQuietly, listen, guarded, protocolInUse,
    bigClass, pad, clock, day, setTimeZone, knownTimeZone, onTimeZone, zoneName, EXCHANGE_ZONE,
    setText, setCell, rowPrototype, readWholeField,
  };
})();
