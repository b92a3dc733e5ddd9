import { chromium } from 'playwright-core';
import { installFakeBridge, PAGE_URL, DEFAULT_STATE, level, depthFrame } from './quorvane-gui/page/tests/harness.mjs';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const [w, h, name] = process.argv.slice(2);
const ctx = await browser.newContext({ viewport: { width: +w, height: +h } });
const page = await ctx.newPage();
await page.addInitScript(installFakeBridge, { get_state: { value: { ...DEFAULT_STATE, connected: true, symbol: 'ABAT', protocol: 'quic' } },
  get_view_settings: { value: { heatmapVisible: true, heatmapMinutes: 1, printThreshold: 500 } } });
await page.goto(PAGE_URL);
await page.waitForTimeout(200);
await page.evaluate(() => { window.__now = 1.7e12; window.Quorvane.setHeatmapClock(() => window.__now); });
const ex = ['NSDQ', 'ARCA', 'EDGX', 'BATS'];
for (let n = 0; n < 400; n++) {
  const mid = 187.25 + Math.round(Math.sin(n / 40) * 5) / 100;
  const side = (best, st) => Array.from({ length: 20 }, (_, i) => {
    const p = Math.round((best + st * i) * 100) / 100;
    const wall = Math.abs(p - 187.10) < 0.001 ? 20000 : 0;
    return level(p, ...ex.slice(0, 1 + ((i + n) % 3)).map((e, k) => [e, 100 * (1 + ((i * 7 + k + n) % 13)) + wall]));
  });
  const f = depthFrame({ bids: side(mid, -0.01), asks: side(mid + 0.02, 0.01), best_bid: mid, best_ask: mid + 0.02 });
  await page.evaluate((f) => { window.__now += 150; window.__test.fire('depth-update', f); }, f);
  if (n % 5 === 0) await page.evaluate((p) => window.__test.fire('trade-update', { time: '10:00:00', price: p, size: 300 + (p * 1000) % 700, exchange: 'NSDQ' }), mid);
}
await page.waitForTimeout(200);
if (process.argv[5]) await page.click("#tape-btn");
await page.waitForTimeout(100);
await page.screenshot({ path: '/tmp/' + name + '.png' });
console.log(JSON.stringify(await page.evaluate(() => window.Quorvane.heatmapGeometry())));
console.log(await page.evaluate(() => document.getElementById("heatmap-prices").outerHTML.slice(0, 600)));
await browser.close();
