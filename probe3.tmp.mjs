import { chromium } from 'playwright-core';
import { installFakeBridge, PAGE_URL, DEFAULT_STATE } from './quorvane-gui/page/tests/harness.mjs';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
for (const [w,h] of [[500,300],[760,450],[1100,800]]) {
const ctx = await browser.newContext({ viewport: { width: w, height: h } });
const page = await ctx.newPage();
await page.addInitScript(() => { window.__errors = []; window.addEventListener('error', (e) => window.__errors.push(e.message)); });
await page.addInitScript(installFakeBridge, { get_state: { value: { ...DEFAULT_STATE } } });
await page.goto(PAGE_URL);
await page.waitForTimeout(100);
const seq = [
 ['connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic' }],
 ['feed-link', { state: 'retrying', detail: 'tls: certificate verify failed', retry_in_ms: 30000 }],
 ['feed-health', { stale: true, quiet_ms: 1234000 }],
 ['feed-link', { state: 'live', detail: '', retry_in_ms: null }],
 ['connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null }],
 ['connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'replay' }],
 ['replay-status', { symbol: 'ABAT', transport: 'ws', start: '2026-12-16T14:30:00.000Z', duration_ms: 60000, position_ms: 0, speed: 1, playing: true, ended: false }],
 ['connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 0, protocol: null }],
];
for (const [n, p] of seq) { await page.evaluate(([n, p]) => window.__test.fire(n, p), [n, p]); await page.waitForTimeout(50); }
console.log(w, await page.evaluate(() => window.__errors));
await ctx.close();
}
await browser.close();
