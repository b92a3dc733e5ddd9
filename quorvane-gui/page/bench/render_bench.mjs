// Time to draw one "depth-update" frame at depth 50 with three exchanges per level on each
// side, one batch of 50 prints into a full tape, and a frame of a replay with the transport
// bar's move: the event handlers plus the style and layout they force, measured inside the page.
import { DEFAULT_STATE, PAGE_URL, installFakeBridge, launchBrowser } from '../tests/harness.mjs';

const DEPTH = 50;
const EXCHANGES = ['NSDQ', 'ARCA', 'EDGX'];
const WARMUP = 100;
const ITERATIONS = 1000;
const PRINT_BATCH = 50;
const FRAME_TARGET_MS = 4;
const PRINTS_TARGET_MS = 2;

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

// A batch of prints as the shell delivers them: one script, many "trade-update" events.
function printBatches(count) {
  return Array.from({ length: count }, (_, n) =>
    Array.from({ length: PRINT_BATCH }, (_, k) => ({
      time: '09:30:' + String((n + k) % 60).padStart(2, '0'),
      price: 100 + ((n * 7 + k * 3) % 11) * 0.01,
      size: 100 + ((n + k) % 9) * 25,
      exchange: EXCHANGES[(n + k) % EXCHANGES.length],
    })),
  );
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function report(title, times, target) {
  const sorted = times.slice().sort((a, b) => a - b);
  const median = percentile(sorted, 50);
  const p95 = percentile(sorted, 95);
  const max = sorted[sorted.length - 1];
  console.log(title);
  console.log(`  median ${median.toFixed(3)} ms  p95 ${p95.toFixed(3)} ms  max ${max.toFixed(3)} ms` +
    `  (target ${target} ms: median ${median <= target ? 'met' : 'MISSED'})`);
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
  const perRun = (before, after, name, runs) => (((after[name] - before[name]) * 1000) / runs).toFixed(3);

  // Each sample runs from the delivery of the events to a forced layout of what they drew; the
  // page draws at the end of a delivered batch, so the sample waits for that first.
  const measure = (batches, warmup, bodyId) =>
    page.evaluate(async ([batches, warmup, bodyId]) => {
      const body = document.getElementById(bodyId);
      const times = [];
      for (let i = 0; i < batches.length; i++) {
        const t0 = performance.now();
        for (const [name, payload] of batches[i]) window.__test.fire(name, payload);
        await null;
        void body.offsetHeight;
        const t1 = performance.now();
        if (i >= warmup) times.push(t1 - t0);
        // Give the browser its turn to paint between deliveries, as between live ones.
        await new Promise((r) => setTimeout(r, 0));
      }
      return { times, rows: body.rows.length };
    }, [batches, warmup, bodyId]);

  let before = await counters();
  const depth = await measure(frames(WARMUP + ITERATIONS).map((f) => [['depth-update', f]]), WARMUP, 'book-body');
  let after = await counters();
  report(`depth-update: depth ${DEPTH}, ${EXCHANGES.length} exchanges per level, ${depth.rows} rows, ` +
    `${ITERATIONS} after ${WARMUP} warm-up, Chromium ${browser.version()}`, depth.times, FRAME_TARGET_MS);
  console.log(`  mean per frame: style ${perRun(before, after, 'RecalcStyleDuration', WARMUP + ITERATIONS)} ms` +
    `  layout ${perRun(before, after, 'LayoutDuration', WARMUP + ITERATIONS)} ms`);

  // The tape is full before the first sample, so every batch also removes 50 rows.
  before = await counters();
  const batches = printBatches(WARMUP + ITERATIONS).map((b) => b.map((t) => ['trade-update', t]));
  const tape = await measure(batches, WARMUP, 'tas-body');
  after = await counters();
  report(`trade-update: batches of ${PRINT_BATCH} prints into a full tape of ${tape.rows} rows, ` +
    `${ITERATIONS} after ${WARMUP} warm-up`, tape.times, PRINTS_TARGET_MS);
  console.log(`  mean per batch: style ${perRun(before, after, 'RecalcStyleDuration', WARMUP + ITERATIONS)} ms` +
    `  layout ${perRun(before, after, 'LayoutDuration', WARMUP + ITERATIONS)} ms`);

  // In a replay the transport bar moves with every frame: its status comes with each one here,
  // which is as often as the back end sends it (ten a second), its position always new.
  await page.evaluate(() => window.__test.fire('connection-status',
    { connected: true, symbol: 'BENCH', ibkr_rows: 0, protocol: 'replay' }));
  const replayStatus = (n) => ({ symbol: 'BENCH', transport: 'quic', start: '2026-12-16T11:32:07.496Z',
    duration_ms: 3_600_000, position_ms: 100 * n + (n % 7), speed: 1, playing: true, ended: false });
  before = await counters();
  const replayed = await measure(frames(WARMUP + ITERATIONS).map((f, n) => [['replay-status', replayStatus(n)], ['depth-update', f]]),
    WARMUP, 'book-body');
  after = await counters();
  report(`depth-update in a replay, each with a replay-status: ${replayed.rows} rows, ${ITERATIONS} after ${WARMUP} warm-up`,
    replayed.times, FRAME_TARGET_MS);
  console.log(`  mean per frame: style ${perRun(before, after, 'RecalcStyleDuration', WARMUP + ITERATIONS)} ms` +
    `  layout ${perRun(before, after, 'LayoutDuration', WARMUP + ITERATIONS)} ms`);
} finally {
  await browser.close();
}
