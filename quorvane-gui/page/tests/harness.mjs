// Loads the page from disk into headless Chromium behind a fake shell bridge that records
// every command, answers it from a per-test table and fires events at the page's listeners.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const PAGE_URL = new URL('../index.html', import.meta.url).href;

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 0,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// Runs in the page before its scripts. A reply is {value}, {error} (the rejection, a string as
// the shell sends it) or {hold: true}, which leaves the call pending in __test.pending.
export function installFakeBridge(replies) {
  const listeners = {};
  const calls = [];
  const pending = {};
  window.__test = {
    calls,
    replies,
    pending,
    fire(name, payload) {
      for (const cb of listeners[name] || []) cb({ payload });
    },
    listenerCount(name) {
      return (listeners[name] || []).length;
    },
  };
  window.__QUORVANE__ = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      // The back end's answer unless a test gives its own: which protocol a setting runs as.
      if (command === 'get_protocol' && !replies[command]) {
        const p = args && args.protocol;
        return Promise.resolve(p === 'quic' || p === 'quic-tunnel' ? p : 'ws');
      }
      const reply = replies[command] || { value: null };
      if (reply.hold) return new Promise((resolve, reject) => { pending[command] = { resolve, reject }; });
      if ('error' in reply) return Promise.reject(reply.error);
      return Promise.resolve(reply.value);
    },
    listen(name, callback) {
      (listeners[name] ||= []).push(callback);
      return Promise.resolve(() => {});
    },
  };
}

class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.pageErrors = [];
    this.consoleErrors = [];
    this.alerts = [];
    page.on('pageerror', (e) => this.pageErrors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text());
    });
    page.on('dialog', async (d) => {
      this.alerts.push(d.message());
      await d.dismiss();
    });
  }

  fire(name, payload) {
    return this.page.evaluate(([n, p]) => window.__test.fire(n, p), [name, payload]);
  }

  // Recorded invocations, optionally of one command only.
  async calls(command) {
    const all = await this.page.evaluate(() => window.__test.calls);
    return command ? all.filter((c) => c.command === command) : all;
  }

  reply(command, reply) {
    return this.page.evaluate(([c, r]) => { window.__test.replies[c] = r; }, [command, reply]);
  }

  // Settles a call left pending by a {hold: true} reply.
  settle(command, outcome) {
    return this.page.evaluate(([c, o]) => {
      const p = window.__test.pending[c];
      delete window.__test.pending[c];
      if ('error' in o) p.reject(o.error);
      else p.resolve(o.value);
    }, [command, outcome]);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  className(id) {
    return this.page.evaluate((i) => document.getElementById(i).className, id);
  }

  // Visible as rendered, so a failure to hide through CSS shows up too.
  visible(id) {
    return this.page.isVisible('#' + id);
  }

  // The ladder as [row class, [seven cell texts]] per table row.
  ladder() {
    return this.page.evaluate(() =>
      [...document.getElementById('book-body').rows].map((r) => [r.className, [...r.cells].map((c) => c.textContent)]),
    );
  }

  // The tape, newest first, as {price class, cells}.
  tape() {
    return this.page.evaluate(() =>
      [...document.getElementById('tas-body').rows].map((r) => ({
        cls: r.cells[1].className,
        cells: [...r.cells].map((c) => c.textContent),
      })),
    );
  }

  blur() {
    return this.page.evaluate(() => document.activeElement && document.activeElement.blur());
  }

  // Lets pending promise callbacks in the page run.
  settleMicrotasks() {
    return this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }
}

// Registers the browser's lifetime on the calling test file and returns open(t, options):
// a fresh page per test, closed after it, which fails the test if the page threw.
export function usePages() {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  return async function open(t, { replies = {}, state = {}, fakeClock = false, viewport, timezoneId } = {}) {
    const context = await browser.newContext({ ...(viewport ? { viewport } : {}), ...(timezoneId ? { timezoneId } : {}) });
    const page = await context.newPage();
    const ui = new PageUnderTest(context, page);
    t.after(async () => {
      await context.close();
      assert.deepEqual(ui.pageErrors, [], 'the page threw');
    });
    const table = {
      get_state: { value: { ...DEFAULT_STATE, ...state } },
      get_version: { value: '0.9.80 (56a9513a)' },
      ...replies,
    };
    if (fakeClock) await page.clock.install({ time: new Date('2024-01-02T09:30:00Z') });
    await page.addInitScript(installFakeBridge, table);
    await page.goto(PAGE_URL);
    // An installed clock still follows real time; from here on only runFor moves it.
    if (fakeClock) await page.clock.pauseAt(new Date('2024-01-02T10:00:00Z'));
    await ui.settleMicrotasks();
    return ui;
  };
}

// A ladder level: exchanges as [name, size] pairs, as the back end writes them.
export function level(price, ...exchanges) {
  return { price, total_size: exchanges.reduce((n, [, size]) => n + size, 0), exchanges };
}

// A complete "depth-update" payload; fields can be overridden per test.
export function depthFrame(fields = {}) {
  return {
    bids: [level(10.0, ['NSDQ', 100])],
    asks: [level(10.01, ['ARCA', 200])],
    spread: 0.01,
    best_bid: 10.0,
    best_ask: 10.01,
    update_count: 1,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...fields,
  };
}

// The window's sizes that matter: its smallest, the one it opens at, and a large one.
export const WINDOW_SIZES = [
  { width: 500, height: 300 },
  { width: 760, height: 450 },
  { width: 1100, height: 800 },
];

// A frame as wide as a live one gets: depth 50, several exchanges a level, five-digit prices and
// sizes up to 9,999,999.
export function wideFrame({ depth = 50, exchangesPerLevel = 3 } = {}) {
  // An empty name is shown as "L1".
  const codes = ['NSDQ', 'ARCA', 'MEMX', 'L1', '', 'CDRG'];
  const sizes = [9999999, 100, 1234567, 25, 800000];
  const side = (best, step, shift) => Array.from({ length: depth }, (_, i) => level(
    Math.round((best + step * i) * 100) / 100,
    ...Array.from({ length: exchangesPerLevel }, (_, k) => [
      codes[(i + k + shift) % codes.length],
      sizes[(i + k + shift) % sizes.length],
    ]),
  ));
  return depthFrame({
    bids: side(12345.67, -0.01, 0),
    asks: side(12345.68, 0.01, 2),
    spread: 0.01,
    best_bid: 12345.67,
    best_ask: 12345.68,
    update_count: 9999999,
    pressure: 12.34,
    pressure_z: -12.34,
    cum100: -100,
    cum20: -20,
    cum5: -5,
    upticks: 20,
    downticks: 20,
    total_volume: 987654321,
    vwap: 12345.67,
  });
}
