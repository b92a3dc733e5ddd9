// What the heatmap, alert and sound tests share: a page with the heatmap on and its clock in the
// test's hand, books built from [price, size] pairs, and a fake audio context that counts.
import { depthFrame, level } from './harness.mjs';

export const SYMBOL = 'ABAT';

export const VIEW = {
  orderThreshold: 0, printThreshold: 1000, staleAfterMs: 0, startOnTop: false,
  heatmapVisible: true, heatmapMinutes: 5, soundVolume: 0, alerts: {}, timeZone: 'local',
};

// The colours the heatmap draws with, as [r, g, b].
export const TOP_COLOUR = [254, 232, 56];
export const BACKGROUND = [11, 11, 14];
export const BID_LINE = [0, 230, 118];
export const ASK_LINE = [255, 82, 82];

// A page with a session of SYMBOL, the heatmap on (above the ladder, on its own price grid, unless
// the viewport puts it beside), and the heatmap's clock at the middle of bucket 0 of the test's
// time line (moved on with at()).
export async function openHeat(open, t, { view = {}, viewport = { width: 760, height: 800 }, replies = {}, ...rest } = {}) {
  const ui = await open(t, {
    viewport,
    state: { connected: true, symbol: SYMBOL },
    replies: { get_view_settings: { value: { ...VIEW, ...view } }, ...replies },
    ...rest,
  });
  await ui.page.evaluate(() => {
    window.__now = 0;
    window.Quorvane.setHeatmapClock(() => window.__now);
  });
  await at(ui, 0);
  return ui;
}

// The heatmap's clock at the middle of the test's nth bucket.
export function at(ui, n) {
  return ui.page.evaluate((k) => {
    const g = window.Quorvane.heatmapGeometry();
    window.__now = (1e6 + k + 0.5) * g.bucketMs;
  }, n);
}

export const geometry = (ui) => ui.page.evaluate(() => window.Quorvane.heatmapGeometry());

// A frame of [price, size] pairs a side, best first; a size may be split over exchanges.
export function book(bids, asks, fields = {}) {
  const side = (pairs) => pairs.map(([price, size]) => level(price, ['NSDQ', size]));
  return depthFrame({
    bids: side(bids),
    asks: side(asks),
    best_bid: bids.length ? bids[0][0] : null,
    best_ask: asks.length ? asks[0][0] : null,
    ...fields,
  });
}

// The pixel of a canvas, as [r, g, b, a].
export function pixel(ui, id, x, y) {
  return ui.page.evaluate(([i, px, py]) => [...document.getElementById(i).getContext('2d').getImageData(px, py, 1, 1).data],
    [id, x, y]);
}

// Where a price's row starts and the pixel of its cell's top line, in the heat canvas's pixels.
export function rowTop(g, price) {
  return (g.topRow - Math.round((price * 10000) / g.step)) * g.rowPx;
}

// Runs in the page before its scripts: every audio context made is a fake that records what is
// asked of it in window.__audio.
export function installFakeAudio() {
  const log = { contexts: 0, notes: [], resumes: 0 };
  window.__audio = log;
  const param = (note, name) => ({
    setValueAtTime(v) { note[name] = v; },
    linearRampToValueAtTime(v) { note.peak = Math.max(note.peak || 0, v); },
    exponentialRampToValueAtTime() {},
  });
  class FakeAudioContext {
    constructor() {
      log.contexts += 1;
      this.currentTime = 0;
      this.state = 'running';
      this.destination = {};
    }
    createOscillator() {
      const note = { started: false };
      log.notes.push(note);
      return {
        type: 'sine',
        frequency: param(note, 'hz'),
        connect() {},
        start() { note.started = true; },
        stop() {},
      };
    }
    // A note's gain node is made right after its oscillator: its ramps are that note's.
    createGain() {
      return { gain: param(log.notes[log.notes.length - 1] || {}, 'gain'), connect() {} };
    }
    resume() {
      log.resumes += 1;
      return Promise.resolve();
    }
  }
  window.AudioContext = FakeAudioContext;
}
