// Sounds: a click for each large print, louder from twice the threshold, the alert tone, no more
// than 20 a second, and no audio at all while the volume is 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages } from './harness.mjs';
import { SYMBOL, book, installFakeAudio, openHeat } from './view_fixtures.mjs';

const open = usePages();

const CLICK_HZ = 2200;
const TONE_HZ = 880;

async function openWithAudio(t, view) {
  const ui = await openHeat(open, t, { view: { printThreshold: 1000, ...view }, fakeClock: true });
  await ui.page.evaluate(installFakeAudio);
  return ui;
}

const audio = (ui) => ui.page.evaluate(() => ({
  contexts: window.__audio.contexts,
  clicks: window.__audio.notes.filter((n) => n.hz === 2200).map((n) => n.peak),
  tones: window.__audio.notes.filter((n) => n.hz === 880).length,
  unstarted: window.__audio.notes.filter((n) => !n.started).length,
}));

const prints = (ui, sizes) => ui.page.evaluate((list) => {
  for (const size of list) window.__test.fire('trade-update', { time: '10:00:00', price: 10, size, exchange: 'NSDQ' });
}, sizes);

test('at volume 0, the default, no audio context is ever made', async (t) => {
  const ui = await openWithAudio(t, { soundVolume: 0, alerts: { [SYMBOL]: [10.0] } });
  await prints(ui, [1000, 5000]);
  await ui.fire('depth-update', book([[10.0, 100]], [[10.01, 100]]));
  assert.deepEqual(await audio(ui), { contexts: 0, clicks: [], tones: 0, unstarted: 0 });
});

test('a click for each print at or past the threshold, louder from twice it; the context made once, on first need', async (t) => {
  const ui = await openWithAudio(t, { soundVolume: 50 });
  assert.equal((await audio(ui)).contexts, 0, 'nothing made before a sound is needed');
  const cases = [
    // [size, clicks it makes, loud]
    [999, 0],
    [1000, 1, false],
    [1999, 1, false],
    [2000, 1, true],
    [null, 0],
  ];
  let clicks = 0;
  for (const [size, made, loud] of cases) {
    await prints(ui, [size]);
    const a = await audio(ui);
    assert.equal(a.clicks.length, clicks + made, String(size));
    if (made) assert.equal(a.clicks.at(-1), loud ? 0.3 : 0.15, `${size}: peak at volume 50`);
    clicks = a.clicks.length;
  }
  assert.deepEqual(await audio(ui), { contexts: 1, clicks: [0.15, 0.15, 0.3], tones: 0, unstarted: 0 });
});

test('never more than 20 sounds a second: clicks stop at 18, leaving room for alert tones; the next second plays again', async (t) => {
  const ui = await openWithAudio(t, { soundVolume: 100, alerts: { [SYMBOL]: [9.5, 10.0, 10.5] } });
  await prints(ui, Array(100).fill(1000));
  assert.equal((await audio(ui)).clicks.length, 18);
  // Three touches, one a frame: two tones fit in this second, the third does not.
  for (const bid of [9.5, 10.0, 10.5]) await ui.fire('depth-update', book([[bid, 100]], [[bid + 0.01, 100]]));
  let a = await audio(ui);
  assert.deepEqual([a.clicks.length, a.tones], [18, 2]);
  assert.equal(await ui.text('view-status'), 'Alert ABAT 10.50: best bid and ask reached it', 'the touch is still told');
  // Half a second on, the window still holds all twenty.
  await ui.page.clock.runFor(500);
  await prints(ui, [1000]);
  assert.equal((await audio(ui)).clicks.length, 18);
  // A second after the first, the first ones have left the window.
  await ui.page.clock.runFor(500);
  await prints(ui, Array(100).fill(1000));
  a = await audio(ui);
  assert.equal(a.clicks.length, 18 + 18, 'the second burst');
  assert.equal(a.contexts, 1);
});
