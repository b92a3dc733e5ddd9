'use strict';

// The view settings that came with the heatmap (its box and minutes, the sounds' volume, the
// price alerts): read from the back end's reply, shown and checked in the settings dialog, and
// handed to the heatmap, the sounds and the alerts. Also the one door through which depth
// frames, prints and session changes reach those three, so that a fault in any of them stays
// there and the ladder and the tape are drawn regardless.
(function (Q) {
  const { state, $, isNum, isText, readWholeField, setTimeZone, knownTimeZone, EXCHANGE_ZONE } = Q;
  const { setHeatmapVisible, setHeatmapMinutes, setHeatmapThreshold, heatmapFrame, heatmapPrint, heatmapSession } = Q;
  const { setSoundVolume, printClick } = Q;
  const { alertsOf, setAlerts, alertsFrame, alertsSession, fillAlertList, stagedAlerts } = Q;

  const DEFAULTS = { heatmapVisible: false, heatmapMinutes: 5, soundVolume: 0, timeZone: EXCHANGE_ZONE };
  const EXTRA_KEYS = ['heatmapVisible', 'heatmapMinutes', 'soundVolume', 'alerts', 'timeZone'];
  const zoneSelect = $('settings-time-zone');

  // [key, field id, name, lowest, highest]
  const FIELDS = [
    ['heatmapMinutes', 'settings-heatmap-minutes', 'Heatmap minutes', 1, 30],
    ['soundVolume', 'settings-sound-volume', 'Sound volume', 0, 100],
  ];

  const wholeIn = (v, lo, hi) => isNum(v) && Number.isInteger(v) && v >= lo && v <= hi;

  // A value missing or out of range (an older back end, a hand-edited file) reads as its default.
  function viewExtrasOf(r) {
    return {
      heatmapVisible: r.heatmapVisible === true,
      heatmapMinutes: wholeIn(r.heatmapMinutes, 1, 30) ? r.heatmapMinutes : DEFAULTS.heatmapMinutes,
      soundVolume: wholeIn(r.soundVolume, 0, 100) ? r.soundVolume : DEFAULTS.soundVolume,
      alerts: alertsOf(r.alerts),
      timeZone: isText(r.timeZone) && knownTimeZone(r.timeZone) ? r.timeZone : DEFAULTS.timeZone,
    };
  }

  // The dialog's Save sends only what it shows: what it leaves out stays as it was.
  function applyExtraView(view, before) {
    for (const key of EXTRA_KEYS) {
      if (view[key] !== undefined) continue;
      view[key] = before && before[key] !== undefined ? before[key] : key === 'alerts' ? {} : DEFAULTS[key];
    }
    setHeatmapMinutes(view.heatmapMinutes);
    setHeatmapThreshold(view.printThreshold);
    setHeatmapVisible(view.heatmapVisible);
    setSoundVolume(view.soundVolume);
    setAlerts(view.alerts);
    if (!setTimeZone(view.timeZone)) setTimeZone(DEFAULTS.timeZone);
  }

  // The two zones offered, and a third the file names (written by hand), shown as it is.
  function fillZoneChoice(zone) {
    for (const o of [...zoneSelect.options]) if (o.dataset.extra) o.remove();
    if (![...zoneSelect.options].some((o) => o.value === zone)) {
      const option = new Option(zone.replace(/_/g, ' '), zone);
      option.dataset.extra = 'true';
      zoneSelect.add(option);
    }
    zoneSelect.value = zone;
  }

  function fillExtraFields(view) {
    for (const [key, id] of FIELDS) $(id).value = String(view[key] !== undefined ? view[key] : DEFAULTS[key]);
    fillAlertList(view.alerts || state.viewSettings.alerts || {});
    fillZoneChoice(isText(view.timeZone) ? view.timeZone : DEFAULTS.timeZone);
  }

  // The fields as numbers, or null once the user is told which is out of range.
  function readExtraFields() {
    const out = {};
    for (const [key, id, name, lo, hi] of FIELDS) {
      const n = readWholeField($(id), (v) => v >= lo && v <= hi, name + ' must be a whole number from ' + lo + ' to ' + hi);
      if (n === null) return null;
      out[key] = n;
    }
    out.alerts = stagedAlerts();
    out.timeZone = zoneSelect.value;
    return out;
  }

  // ---- what the events bring ----

  function guarded(what, fn) {
    try {
      fn();
    } catch (e) {
      console.error(what + ' failed:', e);
    }
  }

  const DIRECTIONS = { 'tas-up': 'up', 'tas-down': 'down', 'tas-flat': 'flat' };

  function onViewFrame(p) {
    guarded('alerts', () => alertsFrame(p));
    guarded('heatmap', () => heatmapFrame(p));
  }

  // dir: the tape's class for the print's direction.
  function onViewPrint(p, dir) {
    guarded('heatmap', () => heatmapPrint(p, DIRECTIONS[dir] || 'flat'));
    guarded('sound', () => printClick(p.size, state.viewSettings.printThreshold));
  }

  function onViewSession(p) {
    guarded('alerts', () => alertsSession(p));
    guarded('heatmap', () => heatmapSession(p));
  }

  Object.assign(Q, { viewExtrasOf, applyExtraView, fillExtraFields, readExtraFields, onViewFrame, onViewPrint, onViewSession });
})(window.Quorvane);
