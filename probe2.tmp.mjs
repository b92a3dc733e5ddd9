import { chromium } from 'playwright-core';
import { installFakeBridge, PAGE_URL, DEFAULT_STATE } from './quorvane-gui/page/tests/harness.mjs';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
for (const [w,h] of [[760,450],[700,450],[699,450],[620,450],[1100,800]]) {
const ctx = await browser.newContext({ viewport: { width: w, height: h } });
const page = await ctx.newPage();
await page.addInitScript(installFakeBridge, { get_state: { value: { ...DEFAULT_STATE, connected: true, symbol: 'ABAT' } } });
await page.goto(PAGE_URL);
await page.waitForTimeout(100);
for (let i = 0; i < 5; i++) await page.evaluate((i) => window.__test.fire('trade-update', { time: '10:00:0' + i, price: 12345.67, size: 9999999, exchange: 'NSDQ' }), i);
await page.waitForTimeout(100);
console.log(w, JSON.stringify(await page.evaluate(() => {
  const panel = document.getElementById('tas-panel').getBoundingClientRect();
  const scroll = document.getElementById('tas-scroll');
  const row = document.querySelector('#tas-body tr');
  const cells = [...row.cells].map((c) => { const b = c.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.right), c.scrollWidth, c.clientWidth, getComputedStyle(c).display]; });
  return { panel: [panel.left, panel.right], scrollClient: scroll.clientWidth, scrollOffset: scroll.offsetWidth, rowW: row.getBoundingClientRect().width, rowScroll: row.scrollWidth, cells, win: innerWidth };
})));
await ctx.close();
}
await browser.close();
