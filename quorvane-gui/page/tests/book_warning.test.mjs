// Never wrong in silence: a book that may have lost updates says so on the ladder, a feed that is
// not live shows its last book as such (with its age and the link's words, whole), one frame the
// page cannot draw never stops the next, the ended session's last events never reach the next
// session's tape, and a recording that stopped is told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, depthFrame, level, WINDOW_SIZES } from './harness.mjs';

const open = usePages();

const SESSION = { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' };
const live = { state: 'live', detail: '', retry_in_ms: null };
const STALE = {
  verified: false, resyncing: true, lost: 3, loss_pct: 0.3,
  text: 'Book may be stale \u2014 3 updates lost, resyncing',
};

const warning = (ui) => ui.page.evaluate(() => {
  const el = document.getElementById('book-warning');
  return { shown: !el.hidden && el.checkVisibility(), text: el.textContent, kind: el.className,
    down: document.body.classList.contains('feed-down') };
});

test('a frame whose book may be stale shows the band with its frame, and the next clean one takes it away', async (t) => {
  const ui = await open(t);
  await ui.fire('connection-status', SESSION);
  await ui.fire('feed-link', live);
  await ui.fire('depth-update', depthFrame({ book_health: null }));
  assert.deepEqual(await warning(ui), { shown: false, text: '', kind: '', down: false });
  await ui.fire('depth-update', depthFrame({ book_health: STALE }));
  assert.deepEqual(await warning(ui), { shown: true, text: STALE.text, kind: 'unverified', down: false });
  await ui.fire('depth-update', depthFrame({ book_health: null }));
  assert.equal((await warning(ui)).shown, false);
});

test('a reloaded page shows the mark the back end holds', async (t) => {
  const ui = await open(t, { state: { connected: true, symbol: 'SPY', feed_link: live, book_health: STALE } });
  assert.deepEqual(await warning(ui), { shown: true, text: STALE.text, kind: 'unverified', down: false });
});

test('a feed that is not live shows its last book as such, with its age and the whole link text, at every size', async (t) => {
  for (const viewport of WINDOW_SIZES) {
    const ui = await open(t, { fakeClock: true, viewport });
    await ui.fire('connection-status', SESSION);
    await ui.fire('feed-link', live);
    await ui.fire('depth-update', depthFrame());
    await ui.page.clock.runFor(2000);
    const detail = 'connect: QUIC handshake timed out after 10 s (no answer from 203.0.113.7:4433)';
    await ui.fire('feed-link', { state: 'retrying', detail, retry_in_ms: 3000 });
    let w = await warning(ui);
    assert.equal(w.shown, true, JSON.stringify(viewport));
    assert.equal(w.down, true);
    assert.equal(w.text, 'Retrying in 3 s \u2014 ' + detail + ' \u2014 last update 2 s ago');
    // Wrapped, never cut.
    const cut = await ui.page.$eval('#book-warning', (el) => el.scrollWidth > el.clientWidth);
    assert.equal(cut, false, JSON.stringify(viewport));
    await ui.page.clock.runFor(1000);
    assert.match((await warning(ui)).text, /last update 3 s ago$/);
    // Its colours go, its text stays readable.
    const filter = await ui.page.$eval('#book-scroll', (el) => getComputedStyle(el).filter);
    assert.equal(filter, 'grayscale(1)');
    await ui.fire('feed-link', live);
    w = await warning(ui);
    assert.deepEqual([w.shown, w.down], [false, false]);
    await ui.context.close();
  }
});

test('one frame the page cannot draw is skipped and the next is drawn', async (t) => {
  const ui = await open(t);
  await ui.fire('connection-status', SESSION);
  // Shapes the page does not expect are drawn as nothing, not thrown over.
  await ui.fire('depth-update', depthFrame({ bids: [null, 7], asks: 'not a list', best_bid: 'x' }));
  // Peer text the back end cleaned, replacement characters and all, is drawn as text.
  await ui.fire('depth-update', depthFrame({ bids: [level(99.5, ['BAD\uFFFD\uFFFD', 300])], best_bid: 99.5 }));
  const rows = await ui.ladder();
  assert.equal(rows[0][1][1], 'BAD\uFFFD\uFFFD');
  assert.equal(rows[0][1][2], '99.50');
  assert.equal(await ui.text('tob-bid'), '99.50');
  // A frame whose drawing fails all the same (here the ladder's table refuses it, twice) is
  // skipped: the prints of its batch are drawn, and so is the next frame.
  await ui.page.evaluate(() => {
    const body = document.getElementById('book-body');
    const real = body.replaceChildren.bind(body);
    let failures = 2;
    body.replaceChildren = (...nodes) => {
      if (failures-- > 0) throw new Error('cannot draw');
      return real(...nodes);
    };
  });
  await ui.page.evaluate(([frame, print]) => {
    window.__test.fire('depth-update', frame);
    window.__test.fire('trade-update', print);
  }, [depthFrame({ best_bid: 97 }), { time: 'p', price: 97, size: 3, exchange: 'Z' }]);
  await ui.settleMicrotasks();
  assert.equal((await ui.tape()).length, 1, 'the batch\'s print is drawn');
  await ui.fire('depth-update', depthFrame({ best_bid: 96 }));
  await ui.settleMicrotasks();
  await ui.fire('depth-update', depthFrame({ best_bid: 98.2 }));
  await ui.settleMicrotasks();
  assert.equal(await ui.text('tob-bid'), '98.20');
  const said = ui.consoleErrors.filter((e) => e.includes('could not be applied and was skipped'));
  assert.equal(said.length, 1, 'said once');
});

test("the ended session's last prints and frames never reach the next session", async (t) => {
  const ui = await open(t, { replies: { connect: { hold: true } } });
  await ui.fire('connection-status', { ...SESSION, symbol: 'DEMO' });
  await ui.fire('depth-update', depthFrame({ best_bid: 10 }));
  await ui.fire('trade-update', { time: '09:32:53', price: 187.1, size: 1, exchange: 'X' });
  await ui.page.fill('#symbol-input', 'AAPL');
  await ui.page.press('#symbol-input', 'Enter');
  await ui.settleMicrotasks();
  // Still on their way from DEMO's session as it stops.
  await ui.fire('trade-update', { time: '09:32:55', price: 187.2, size: 5, exchange: 'X' });
  await ui.fire('depth-update', depthFrame({ best_bid: 187.2 }));
  assert.deepEqual(await ui.tape(), []);
  assert.equal(await ui.text('tob-bid'), '10.00');
  await ui.settle('connect', { value: null });
  await ui.fire('connection-status', { ...SESSION, symbol: 'AAPL' });
  await ui.fire('trade-update', { time: '09:30:01', price: 150, size: 2, exchange: 'Y' });
  await ui.fire('depth-update', depthFrame({ best_bid: 150 }));
  await ui.settleMicrotasks();
  const tape = await ui.tape();
  assert.equal(tape.length, 1);
  assert.equal(tape[0].cells[0], '09:30:01');
  assert.equal(await ui.text('tob-bid'), '150.00');
});

test('a recording that stopped is told, by event and after a reload', async (t) => {
  const stopped = { path: '/tmp/x.qvr', recording: false, error: 'Recording stopped: No space left on device' };
  let ui = await open(t);
  assert.equal(await ui.visible('notice'), false);
  await ui.fire('recording-status', stopped);
  assert.equal(await ui.visible('notice'), true);
  assert.equal(await ui.text('notice-text'), stopped.error);
  ui = await open(t, { state: { recording: stopped } });
  assert.equal(await ui.text('notice-text'), stopped.error);
});
