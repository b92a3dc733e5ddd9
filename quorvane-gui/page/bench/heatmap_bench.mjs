// What the heatmap adds to a frame: a "depth-update" at depth 50 a side with three exchanges per
// level, and five prints with it, drawn by the whole page with the heatmap off and on, and the
// heatmap's own share (keeping the frame and drawing its column and bubbles) on its own. The
// canvas draws lazily, so each sample reads a pixel back, which makes it draw then: its cost is
// in the sample. Alone, it is measured twice: each frame in the next time column, so that every
// one moves the image (the worst case), and frames ten a second, the most the back end sends,
// where a column of more than 100 ms takes several frames and only some move it.
import { DEFAULT_STATE, PAGE_URL, installFakeBridge, launchBrowser } from '../tests/harness.mjs';

const DEPTH = 50;
const EXCHANGES = ['NSDQ', 'ARCA', 'EDGX'];
const WARMUP = 100;
const ITERATIONS = 1000;
const PRINTS_PER_FRAME = 5;
const HEATMAP_TARGET_MS = 1;
const WINDOWS = [[760, 450], [1100, 800], [1920, 1080]];

function side(best, step, shift) {
  return Array.from({ length: DEPTH }, (_, i) => {
    const exchanges = EXCHANGES.map((name, k) => [name, 100 * (3 - k) + ((i + shift) % 7) * 10]);
    return { price: Math.round((best + step * i) * 100) / 100, total_size: exchanges.reduce((n, [, s]) => n + s, 0), exchanges };
  });
}

function frames(count) {
  return Array.from({ length: count }, (_, n) => {
    const bid = 100 + (n % 5) * 0.01;
    return { bids: side(bid, -0.01, n), asks: side(bid + 0.01, 0.01, n + 3), spread: 0.01, best_bid: bid,
      best_ask: bid + 0.01, update_count: n, pressure: 1, pressure_z: 0, cum100: 0, cum20: 0, cum5: 0,
      upticks: 0, downticks: 0, total_volume: 1e6 + n, vwap: 100 };
  });
}

function prints(n) {
  return Array.from({ length: PRINTS_PER_FRAME }, (_, k) => ({ time: '09:30:00', price: 100 + ((n + k) % 9) * 0.01,
    size: 100 + ((n * 7 + k) % 13) * 150, exchange: 'NSDQ' }));
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(times) {
  const s = times.slice().sort((a, b) => a - b);
  return { median: percentile(s, 50), p95: percentile(s, 95) };
}

const fmt = ({ median, p95 }) => `median ${median.toFixed(3)} ms  p95 ${p95.toFixed(3)} ms`;

async function run(browser, [width, height], heatmapVisible) {
  const page = await browser.newPage({ viewport: { width, height } });
  const view = { orderThreshold: 0, printThreshold: 1000, staleAfterMs: 0, heatmapVisible, heatmapMinutes: 5, soundVolume: 0, alerts: {} };
  await page.addInitScript(installFakeBridge, {
    get_state: { value: { ...DEFAULT_STATE, depth: DEPTH, connected: true, symbol: 'BENCH' } },
    get_version: { value: 'bench' },
    get_view_settings: { value: view },
  });
  await page.goto(PAGE_URL);
  const result = await page.evaluate(async ([batches, warmup]) => {
    const Q = window.Quorvane;
    let now = 1.7e12;
    Q.setHeatmapClock(() => now);
    const step = () => { now += Q.heatmapGeometry().bucketMs || 100; };
    const body = document.getElementById('book-body');
    const canvases = ['heatmap', 'heatmap-marks'].map((id) => document.getElementById(id).getContext('2d'));
    const flush = () => { for (const c of canvases) c.getImageData(0, 0, 1, 1); };
    const page = [];
    const own = { column: [], live: [] };
    for (let i = 0; i < batches.length; i++) {
      const [frame, ps] = batches[i];
      step();
      // The whole page: the events as the shell delivers them, up to the layout they force.
      const t0 = performance.now();
      window.__test.fire('depth-update', frame);
      for (const p of ps) window.__test.fire('trade-update', p);
      await null;
      void body.offsetHeight;
      flush();
      const t1 = performance.now();
      if (i >= warmup) page.push(t1 - t0);
      await new Promise((r) => setTimeout(r, 0));
    }
    for (const mode of Q.heatmapGeometry().width > 0 ? ['column', 'live'] : []) {
      for (let i = 0; i < batches.length; i++) {
        const [frame, ps] = batches[i];
        if (mode === 'column') step();
        else now += 100;
        // The heatmap alone: the frame and prints kept, the new column and bubbles drawn.
        const t0 = performance.now();
        Q.heatmapFrame(frame);
        for (const p of ps) Q.heatmapPrint(p, 'up');
        await null;
        flush();
        const t1 = performance.now();
        if (i >= warmup) own[mode].push(t1 - t0);
        await new Promise((r) => setTimeout(r, 0));
      }
    }
    return { page, own, geometry: Q.heatmapGeometry() };
  }, [frames(WARMUP + ITERATIONS).map((f, n) => [f, prints(n)]), WARMUP]);
  await page.close();
  return result;
}

const browser = await launchBrowser();
try {
  console.log(`depth ${DEPTH} a side, ${EXCHANGES.length} exchanges a level, ${PRINTS_PER_FRAME} prints a frame, ` +
    `each frame a new column; ${ITERATIONS} after ${WARMUP} warm-up; Chromium ${browser.version()}`);
  for (const size of WINDOWS) {
    const off = await run(browser, size, false);
    const on = await run(browser, size, true);
    const g = on.geometry;
    console.log(`${size[0]}x${size[1]} (heatmap ${g.width}x${g.height} px, ${g.columns} columns of ${g.bucketMs.toFixed(0)} ms)`);
    console.log(`  page, heatmap off:               ${fmt(summary(off.page))}`);
    console.log(`  page, heatmap on, a column each: ${fmt(summary(on.page))}`);
    for (const [mode, label] of [['column', 'heatmap alone, a column each:   '], ['live', 'heatmap alone, ten a second:   ']]) {
      const share = summary(on.own[mode]);
      console.log(`  ${label}${fmt(share)}  (target ${HEATMAP_TARGET_MS} ms: median ` +
        `${share.median <= HEATMAP_TARGET_MS ? 'met' : 'MISSED'}, p95 ${share.p95 <= HEATMAP_TARGET_MS ? 'met' : 'MISSED'})`);
    }
  }
} finally {
  await browser.close();
}
