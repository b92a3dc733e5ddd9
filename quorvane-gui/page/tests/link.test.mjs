// The state of the session's link to the feed ("feed-link"), shown in the status dot and text
// while a session is connected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';

const open = usePages();

const SESSION = { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' };
const ENDED = { connected: false, symbol: 'SPY', ibkr_rows: 0, protocol: null };
const connecting = { state: 'connecting', detail: '', retry_in_ms: null };
const live = { state: 'live', detail: '', retry_in_ms: null };
const retrying = (detail, ms) => ({ state: 'retrying', detail, retry_in_ms: ms });

const status = (ui) => ui.page.evaluate(() => [
  document.getElementById('status-dot').className,
  document.getElementById('status-text').textContent,
]);

test('each link state sets the dot and the text of a connected session', async (t) => {
  const ui = await open(t, { fakeClock: true });
  await ui.fire('connection-status', SESSION);
  assert.deepEqual(await status(ui), ['connected', 'QUIC'], 'before any link event, as the session alone');
  const cases = [
    // [payload, dot, text]
    [connecting, 'linking', 'Connecting\u2026'],
    [live, 'connected', 'QUIC'],
    [retrying('connect: Connection refused', 4000), 'linking', 'Retrying in 4 s \u2014 connect: Connection refused'],
    // Rounded up to whole seconds.
    [retrying('auth: invalid api key', 2001), 'linking', 'Retrying in 3 s \u2014 auth: invalid api key'],
    [retrying('tls: certificate verify failed', 0), 'linking', 'Retrying in 0 s \u2014 tls: certificate verify failed'],
    [live, 'connected', 'QUIC'],
  ];
  for (const [payload, dot, text] of cases) {
    await ui.fire('feed-link', payload);
    assert.deepEqual(await status(ui), [dot, text], JSON.stringify(payload));
  }
  // The amber of the stale warning, and the bid colour while live.
  const colour = () => ui.page.$eval('#status-dot', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(await colour(), 'rgb(0, 200, 80)');
  await ui.fire('feed-link', connecting);
  assert.equal(await colour(), 'rgb(200, 144, 42)');
});

test('the retry delay counts down once a second and stops at 0', async (t) => {
  const ui = await open(t, { fakeClock: true });
  await ui.fire('connection-status', SESSION);
  await ui.fire('feed-link', retrying('connect: Connection refused', 2500));
  const text = () => ui.text('status-text');
  assert.equal(await text(), 'Retrying in 3 s \u2014 connect: Connection refused');
  await ui.page.clock.runFor(999);
  assert.equal(await text(), 'Retrying in 3 s \u2014 connect: Connection refused');
  await ui.page.clock.runFor(1);
  assert.equal(await text(), 'Retrying in 2 s \u2014 connect: Connection refused');
  await ui.page.clock.runFor(2000);
  assert.equal(await text(), 'Retrying in 0 s \u2014 connect: Connection refused');
  await ui.page.clock.runFor(5000);
  assert.equal(await text(), 'Retrying in 0 s \u2014 connect: Connection refused');

  // A new state stops the old count: no stray second from it lands on the next one.
  await ui.fire('feed-link', retrying('connect: timed out', 10000));
  await ui.page.clock.runFor(500);
  await ui.fire('feed-link', retrying('auth: invalid api key', 2000));
  await ui.page.clock.runFor(999);
  assert.equal(await text(), 'Retrying in 2 s \u2014 auth: invalid api key');
  await ui.page.clock.runFor(1);
  assert.equal(await text(), 'Retrying in 1 s \u2014 auth: invalid api key');
  await ui.fire('feed-link', live);
  await ui.page.clock.runFor(3000);
  assert.deepEqual(await status(ui), ['connected', 'QUIC']);
});

test('the detail is shown as text, never as markup', async (t) => {
  const ui = await open(t);
  await ui.fire('connection-status', SESSION);
  const detail = 'tls: <img src=x onerror="window.__hit=1"><b>bold</b>';
  await ui.fire('feed-link', retrying(detail, 1000));
  assert.equal(await ui.text('status-text'), 'Retrying in 1 s \u2014 ' + detail);
  assert.equal(await ui.page.$eval('#status-text', (el) => el.children.length), 0);
  assert.equal(await ui.page.evaluate(() => window.__hit), undefined);
});

test('a session event forgets the link state: the next session starts as the session alone', async (t) => {
  const ui = await open(t, { fakeClock: true });
  await ui.fire('connection-status', SESSION);
  await ui.fire('feed-link', retrying('connect: Connection refused', 5000));
  await ui.fire('connection-status', ENDED);
  assert.deepEqual(await status(ui), ['disconnected', 'Disconnected']);
  await ui.page.clock.runFor(2000);
  assert.deepEqual(await status(ui), ['disconnected', 'Disconnected'], 'the count of the old session is stopped');

  await ui.fire('connection-status', { ...SESSION, protocol: 'ws' });
  assert.deepEqual(await status(ui), ['connected', 'WebSocket']);
  await ui.fire('feed-link', connecting);
  // Connected again to a new session while one is already shown.
  await ui.fire('connection-status', SESSION);
  assert.deepEqual(await status(ui), ['connected', 'QUIC']);
});

test('a link event without a session changes nothing; an unknown state is ignored', async (t) => {
  const ui = await open(t);
  await ui.fire('feed-link', retrying('connect: Connection refused', 3000));
  assert.deepEqual(await status(ui), ['disconnected', 'Disconnected']);

  await ui.fire('connection-status', SESSION);
  await ui.fire('feed-link', connecting);
  for (const payload of [{ state: 'sleeping' }, {}, null, { state: 7 }]) {
    await ui.fire('feed-link', payload);
    assert.deepEqual(await status(ui), ['linking', 'Connecting\u2026'], JSON.stringify(payload));
  }
  // Missing detail and delay: the text says no more than it knows.
  await ui.fire('feed-link', { state: 'retrying' });
  assert.equal(await ui.text('status-text'), 'Retrying');
});

test('the protocol answer arriving after the link state does not replace it', async (t) => {
  const ui = await open(t, { replies: { get_protocol: { hold: true } } });
  await ui.fire('connection-status', SESSION);
  await ui.fire('feed-link', connecting);
  await ui.settle('get_protocol', { value: 'quic' });
  await ui.settleMicrotasks();
  assert.deepEqual(await status(ui), ['linking', 'Connecting\u2026']);
  await ui.fire('feed-link', live);
  assert.deepEqual(await status(ui), ['connected', 'QUIC']);
});

test('the link state of a running session is restored from get_state', async (t) => {
  const cases = [
    // [feed_link, dot, text]
    [undefined, 'connected', 'ABAT'],
    [null, 'connected', 'ABAT'],
    [live, 'connected', 'ABAT'],
    [connecting, 'linking', 'Connecting\u2026'],
    [retrying('auth: invalid api key', 7000), 'linking', 'Retrying in 7 s \u2014 auth: invalid api key'],
  ];
  for (const [feedLink, dot, text] of cases) {
    const ui = await open(t, { state: { symbol: 'ABAT', connected: true, feed_link: feedLink } });
    assert.deepEqual(await status(ui), [dot, text], JSON.stringify(feedLink));
  }
  // Not connected: a link state left in the reply is not shown.
  const ui = await open(t, { state: { connected: false, feed_link: connecting } });
  assert.deepEqual(await status(ui), ['disconnected', 'Disconnected']);
});

test('a link event that comes before the start-up state wins over the older state', async (t) => {
  const ui = await open(t, { replies: { get_state: { hold: true } } });
  await ui.fire('feed-link', live);
  await ui.settle('get_state', { value: { symbol: 'ABAT', connected: true, depth: 10, feed_link: connecting } });
  await ui.settleMicrotasks();
  assert.deepEqual(await status(ui), ['connected', 'ABAT']);
});

test('in a small window the whole retry text is in the status tooltip', async (t) => {
  const ui = await open(t, { viewport: { width: 500, height: 300 } });
  await ui.fire('connection-status', SESSION);
  const text = 'Retrying in 30 s \u2014 tls: certificate verify failed for relay.example.net';
  await ui.fire('feed-link', retrying('tls: certificate verify failed for relay.example.net', 30000));
  assert.equal(await ui.text('status-text'), text);
  await ui.page.hover('#status-text');
  await ui.page.waitForSelector('#tooltip', { state: 'visible' });
  assert.equal(await ui.text('tooltip'), text);
  // Live, the label says all there is: no tooltip.
  await ui.fire('feed-link', live);
  await ui.page.mouse.move(0, 200);
  await ui.page.hover('#status-text');
  await ui.page.waitForTimeout(700);
  assert.equal(await ui.visible('tooltip'), false);
});
