// Time to draw one "depth-update" frame at depth 50 with three exchanges per level on each
// side: the event handler plus the style and layout it forces, measured inside the page.
import { DEFAULT_STATE, PAGE_URL, installFakeBridge, launchBrowser } from '../tests/harness.mjs';

const DEPTH = 50;
const EXCHANGES = ['NSDQ', 'ARCA', 'EDGX'];
const WARMUP = 100;
const ITERATIONS = 1000;
const TARGET_MS = 4;

function side(best, step, shift) {
  return Array.from({ length: DEPTH }, (_, i) => {
    const exchanges = EXCHANGES.map((name, k) => [name, 100 * (3 - k) + ((i + shift) % 7) * 10]);
    return {
      price: Math.round((best + step * i) * 100) / 100,
      total_size: exchanges.reduce((n, [, size]) => n + size, 0),
      exchanges,
    };
  });
}

// Successive frames differ, as live ones do, so no text is reused unchanged.
function frames(count) {
  return Array.from({ length: count }, (_, n) => {
    const bid = 100 + (n % 5) * 0.01;
    return {
      bids: side(bid, -0.01, n),
      asks: side(bid + 0.01, 0.01, n + 3),
      spread: 0.01,
      best_bid: bid,
      best_ask: bid + 0.01,
      update_count: n,
      pressure: 1 + (n % 10) / 50,
      pressure_z: (n % 7) - 3,
      cum100: 0.3,
      cum20: -0.6,
      cum5: 0.1,
      upticks: n % 9,
      downticks: 4,
      total_volume: 1.24e6 + n,
      vwap: 100.02,
    };
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 760, height: 450 } });
  const replies = { get_state: { value: { ...DEFAULT_STATE, depth: DEPTH } }, get_version: { value: 'bench' } };
  await page.addInitScript(installFakeBridge, replies);
  await page.goto(PAGE_URL);

  // Chromium's own counters split the time between style recalculation and layout.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const counters = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const before = await counters();

  const samples = await page.evaluate(async ([payloads, warmup]) => {
    const body = document.getElementById('book-body');
    const times = [];
    for (let i = 0; i < payloads.length; i++) {
      const t0 = performance.now();
      window.__test.fire('depth-update', payloads[i]);
      void body.offsetHeight;
      const t1 = performance.now();
      if (i >= warmup) times.push(t1 - t0);
      // Give the browser its turn to paint between frames, as between live updates.
      await new Promise((r) => setTimeout(r, 0));
    }
    return { times, rows: body.rows.length };
  }, [frames(WARMUP + ITERATIONS), WARMUP]);

  const after = await counters();
  const perFrameMs = (name) => (((after[name] - before[name]) * 1000) / (WARMUP + ITERATIONS)).toFixed(3);

  const sorted = samples.times.sort((a, b) => a - b);
  const median = percentile(sorted, 50);
  const p95 = percentile(sorted, 95);
  const max = sorted[sorted.length - 1];
  console.log(`depth-update render: depth ${DEPTH}, ${EXCHANGES.length} exchanges per level, ${samples.rows} table rows`);
  console.log(`iterations ${ITERATIONS} (after ${WARMUP} warm-up), Chromium ${browser.version()}`);
  console.log(`median ${median.toFixed(3)} ms  p95 ${p95.toFixed(3)} ms  max ${max.toFixed(3)} ms`);
  console.log(`mean per frame: style ${perFrameMs('RecalcStyleDuration')} ms  layout ${perFrameMs('LayoutDuration')} ms`);
  console.log(`target ${TARGET_MS} ms: median ${median <= TARGET_MS ? 'met' : 'MISSED'}, p95 ${p95 <= TARGET_MS ? 'met' : 'MISSED'}`);
} finally {
  await browser.close();
}
