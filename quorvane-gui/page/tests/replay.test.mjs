// Replay of a recording in the window: opening one, the badge and the transport bar while it
// plays, the commands its controls and keys send, its restarts, and leaving it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { depthFrame, usePages } from './harness.mjs';

const open = usePages();

const REPLAY_SESSION = { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'replay' };
const LIVE = { connected: true, symbol: 'SPY', ibkr_rows: 0, protocol: 'quic' };
const ENDED = { connected: false, symbol: 'SPY', ibkr_rows: 0, protocol: null };
const START = '2026-12-16T11:32:07.496Z';
const DURATION = 1_800_000;
const NEW_YORK = 'America/New_York';

const status = (fields = {}) => ({
  symbol: 'ABAT', transport: 'quic', start: START, duration_ms: DURATION, position_ms: 125_000,
  speed: 1, playing: true, ended: false, ...fields,
});

const OPENED = {
  symbol: 'ABAT', transport: 'quic', start: START, duration_ms: DURATION, session: 0,
  sessions: [{ symbol: 'ABAT', transport: 'quic', duration_ms: DURATION }],
};

// The replay's start as the back end announces it: the session, then the status with its reset.
async function startReplay(ui, fields = {}) {
  await ui.fire('connection-status', REPLAY_SESSION);
  await ui.fire('replay-status', status({ reset: true, ...fields }));
}

const trade = (price, time = '09:30:01') => ({ time, price, size: 100, exchange: 'NSDQ' });

// What shows of the replay and of the live status.
const looks = (ui) => ui.page.evaluate(() => {
  const shown = (id) => document.getElementById(id).checkVisibility();
  const text = (id) => document.getElementById(id).textContent;
  return {
    badge: shown('replay-badge') ? text('replay-badge') : null,
    bar: shown('replay-bar'),
    live: shown('status-dot') && shown('status-text') ? text('status-text') : null,
    time: text('replay-time'),
    end: text('replay-end'),
    play: document.getElementById('replay-play').getAttribute('aria-label'),
    ended: shown('replay-ended'),
  };
});

const controls = async (ui) => (await ui.calls('replay_control')).map((c) => c.args);
const slider = (ui) => ui.page.$eval('#replay-slider', (el) => ({ value: Number(el.value), max: Number(el.max) }));
const notice = async (ui) => ((await ui.visible('notice')) ? ui.text('notice-text') : null);

// A live session with a book and a tape: what a failed open must leave as it is.
async function liveView(ui) {
  await ui.fire('connection-status', LIVE);
  await ui.fire('depth-update', depthFrame());
  for (const price of [10, 10.5]) await ui.fire('trade-update', trade(price));
}

const liveSnapshot = async (ui) => ({ looks: await looks(ui), ladder: await ui.ladder(), tape: await ui.tape() });

test('Open recording asks for a file, then opens it; a refusal names the file and the fault and changes nothing', async (t) => {
  const CUT = 'Cannot open /x.qvr: recording cut in the middle of entry 12 (byte 4096)';
  const NO_CHOOSER = "No file chooser here: give the recording's path to open_recording";
  const cases = [
    // [what, choose_recording, open_recording, commands sent, notice]
    ['opened', { value: '/rec/day.qvr' }, { value: OPENED }, [['choose_recording', {}], ['open_recording', { path: '/rec/day.qvr' }]], null],
    ['cancelled', { value: null }, { value: OPENED }, [['choose_recording', {}]], null],
    ['no chooser', { error: NO_CHOOSER }, { value: OPENED }, [['choose_recording', {}]], NO_CHOOSER],
    ['refused', { value: '/x.qvr' }, { error: CUT }, [['choose_recording', {}], ['open_recording', { path: '/x.qvr' }]], CUT],
  ];
  for (const [what, choose, opened, sent, shown] of cases) {
    const ui = await open(t, { timezoneId: NEW_YORK, replies: { choose_recording: choose, open_recording: opened } });
    await liveView(ui);
    const before = await liveSnapshot(ui);
    await ui.page.click('#replay-btn');
    await ui.settleMicrotasks();
    const commands = (await ui.calls()).filter((c) => c.command.endsWith('_recording')).map((c) => [c.command, c.args]);
    assert.deepEqual(commands, sent, what);
    assert.equal(await notice(ui), shown, what);
    if (what === 'opened') {
      // The reply alone shows the replay; its events bring the rest.
      assert.equal((await looks(ui)).badge, 'REPLAY 16 Dec 2026', what);
      continue;
    }
    assert.deepEqual(await liveSnapshot(ui), before, what);
    if (shown === null) continue;
    // Said until dismissed.
    await ui.page.click('#notice-close');
    assert.equal(await notice(ui), null, what);
    // A later open that works takes a message left standing away.
    await ui.page.click('#replay-btn');
    await ui.settleMicrotasks();
    assert.equal(await notice(ui), shown, what);
    await ui.reply('choose_recording', { value: '/rec/day.qvr' });
    await ui.reply('open_recording', { value: OPENED });
    await ui.page.click('#replay-btn');
    await ui.settleMicrotasks();
    assert.equal(await notice(ui), null, what);
  }
});

test('one open at a time, also from Ctrl+O', async (t) => {
  const ui = await open(t, { replies: { choose_recording: { hold: true } } });
  await ui.page.click('#replay-btn');
  assert.equal(await ui.page.isDisabled('#replay-btn'), true);
  await ui.page.keyboard.press('Control+o');
  assert.equal((await ui.calls('choose_recording')).length, 1);
  await ui.settle('choose_recording', { value: null });
  await ui.settleMicrotasks();
  assert.equal(await ui.page.isDisabled('#replay-btn'), false);
  await ui.page.focus('#symbol-input');
  await ui.page.keyboard.press('Control+o');
  assert.equal((await ui.calls('choose_recording')).length, 2);
});

test('while replaying, a badge with the date stands in for the live status, and the bar tells the local time', async (t) => {
  const cases = [
    // [time zone, start, badge, time at 125 s, end]
    [NEW_YORK, START, 'REPLAY 16 Dec 2026', '06:34:12', '/ 07:02:07'],
    // The local date, not the UTC one, on either side of midnight.
    ['Asia/Tokyo', '2026-12-16T23:59:30Z', 'REPLAY 17 Dec 2026', '09:01:35', '/ 09:29:30'],
    ['America/Los_Angeles', '2026-12-17T02:00:00Z', 'REPLAY 16 Dec 2026', '18:02:05', '/ 18:30:00'],
    // Without a start only the time into the recording is known.
    [NEW_YORK, null, 'REPLAY ', '0:02:05', '/ 0:30:00'],
  ];
  for (const [timezoneId, start, badge, time, end] of cases) {
    const ui = await open(t, { timezoneId, replies: { get_view_settings: { value: { timeZone: 'local' } } } });
    await ui.fire('connection-status', LIVE);
    assert.deepEqual((await looks(ui)).badge, null);
    await startReplay(ui, { start });
    assert.deepEqual(await looks(ui), { badge, bar: true, live: null, time, end, play: 'Pause', ended: false }, timezoneId);
    assert.deepEqual(await slider(ui), { value: 125_000, max: DURATION });
    assert.equal(await ui.page.inputValue('#replay-speed'), '1');
    assert.equal(await ui.page.inputValue('#symbol-input'), 'ABAT');
  }
});

test('a live session or a disconnect ends the replay; its own restarts and late words do not', async (t) => {
  const cases = [
    // [event, leaves, live status then]
    [REPLAY_SESSION, false],
    [LIVE, true, 'QUIC'],
    [ENDED, true, 'Disconnected'],
  ];
  for (const [payload, leaves, text] of cases) {
    const ui = await open(t);
    await startReplay(ui);
    await ui.fire('connection-status', payload);
    await ui.settleMicrotasks();
    const after = await looks(ui);
    assert.equal(after.badge !== null, !leaves, JSON.stringify(payload));
    assert.equal(after.bar, !leaves, JSON.stringify(payload));
    if (!leaves) continue;
    assert.equal(after.live, text);
    assert.equal(await ui.className('status-dot'), payload.connected ? 'connected' : 'disconnected');
    // A status the ended replay still sent does not bring it back over the live view.
    await ui.fire('replay-status', status({ position_ms: 126_000 }));
    assert.equal((await looks(ui)).badge, null);
    // A new replay does.
    await startReplay(ui);
    assert.notEqual((await looks(ui)).badge, null);
  }
});

test('the play button and the speed list send play, pause and speed', async (t) => {
  const ui = await open(t, { replies: { replay_control: { hold: true } } });
  await startReplay(ui);
  const cases = [
    // [status before the click, button's name, action sent, name at once after the click]
    [{ playing: true }, 'Pause', 'pause', 'Play'],
    [{ playing: false }, 'Play', 'play', 'Pause'],
    [{ playing: false, ended: true, position_ms: DURATION }, 'Play again', 'play', 'Pause'],
  ];
  for (const [fields, name, action, next] of cases) {
    await ui.fire('replay-status', status(fields));
    assert.equal((await looks(ui)).play, name, JSON.stringify(fields));
    await ui.page.click('#replay-play');
    assert.deepEqual((await controls(ui)).at(-1), { action }, JSON.stringify(fields));
    assert.equal((await looks(ui)).play, next, JSON.stringify(fields));
    // A status from before the command does not turn the button back while it is on its way.
    await ui.fire('replay-status', status(fields));
    assert.equal((await looks(ui)).play, next, JSON.stringify(fields));
    await ui.settle('replay_control', { value: null });
    await ui.settleMicrotasks();
  }

  await ui.reply('replay_control', { value: null });
  const labels = await ui.page.$$eval('#replay-speed option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(labels, ['0.25×', '0.5×', '1×', '2×', '4×', '8×', '16×']);
  for (const speed of ['4', '0.25', '16']) {
    await ui.page.selectOption('#replay-speed', speed);
    assert.deepEqual((await controls(ui)).at(-1), { action: 'speed', speed: Number(speed) });
  }
  // A speed given on the command line shows as it is, in its place, until it changes.
  await ui.fire('replay-status', status({ speed: 3 }));
  assert.equal(await ui.page.inputValue('#replay-speed'), '3');
  assert.deepEqual(await ui.page.$$eval('#replay-speed option', (os) => os.map((o) => o.textContent)),
    ['0.25×', '0.5×', '1×', '2×', '3×', '4×', '8×', '16×']);
  await ui.fire('replay-status', status({ speed: 8 }));
  assert.equal(await ui.page.inputValue('#replay-speed'), '8');
  assert.deepEqual(await ui.page.$$eval('#replay-speed option', (os) => os.length), 7);

  // A refusal is told like a failed open.
  await ui.reply('replay_control', { error: 'No recording is open' });
  await ui.page.click('#replay-play');
  await ui.settleMicrotasks();
  assert.equal(await notice(ui), 'No recording is open');
});

test('the slider seeks once, on release, and waits there until the replay starts again there', async (t) => {
  const ui = await open(t, { viewport: { width: 760, height: 450 }, timezoneId: NEW_YORK });
  await startReplay(ui, { position_ms: 0 });
  const box = await ui.page.locator('#replay-slider').boundingBox();
  const y = box.y + box.height / 2;
  // The thumb stands at the left end, under the pointer.
  const left = box.x + 6;
  await ui.page.mouse.move(left, y);

  // A drag that comes back to where it began seeks nothing, and lets the slider go.
  await ui.page.mouse.down();
  await ui.page.mouse.move(left + 100, y, { steps: 4 });
  await ui.page.mouse.move(left, y, { steps: 4 });
  await ui.page.mouse.up();
  await ui.fire('replay-status', status({ position_ms: 1000 }));
  assert.equal((await slider(ui)).value, 1000);

  await ui.page.mouse.down();
  await ui.page.mouse.move(box.x + box.width * 0.75, y, { steps: 10 });
  assert.deepEqual(await controls(ui), [], 'nothing is sent while the slider moves');
  const dragged = (await slider(ui)).value;
  assert.ok(dragged > 0.6 * DURATION && dragged < 0.9 * DURATION, String(dragged));
  // The time shows where the slider would go; the replay's own progress does not move it.
  const clock = (ms) => ui.page.evaluate((m) => new Date(Date.parse('2026-12-16T11:32:07.496Z') + m)
    .toLocaleTimeString('en-GB', { hour12: false }), ms);
  assert.equal(await ui.text('replay-time'), await clock(dragged));
  await ui.fire('replay-status', status({ position_ms: 2000 }));
  assert.equal((await slider(ui)).value, dragged);
  await ui.page.mouse.up();
  assert.deepEqual(await controls(ui), [{ action: 'seek', toMs: dragged }]);

  // The old position still coming in does not pull it back; the restart there does, and then
  // the slider follows the replay again.
  await ui.fire('replay-status', status({ position_ms: 3000 }));
  assert.equal((await slider(ui)).value, dragged);
  assert.equal(await ui.text('replay-time'), await clock(dragged));
  await ui.fire('replay-status', status({ position_ms: dragged, reset: true }));
  await ui.fire('replay-status', status({ position_ms: dragged + 1000 }));
  assert.equal((await slider(ui)).value, dragged + 1000);
  assert.equal(await ui.text('replay-time'), await clock(dragged + 1000));

  // A refused seek lets the slider go back to the replay's position.
  await ui.reply('replay_control', { error: 'Cannot seek: the recording is gone' });
  await ui.page.mouse.click(box.x + box.width * 0.25, y);
  await ui.settleMicrotasks();
  assert.equal((await controls(ui)).length, 2);
  assert.equal(await notice(ui), 'Cannot seek: the recording is gone');
  assert.equal((await slider(ui)).value, dragged + 1000);
});

test('Space plays and pauses, the arrows jump 10 s within the recording', async (t) => {
  const ui = await open(t, { state: { depth: 20 } });
  await ui.fire('connection-status', LIVE);
  await ui.page.keyboard.press('Space');
  await ui.page.keyboard.press('ArrowRight');
  assert.deepEqual(await controls(ui), [], 'no replay, no replay keys');
  await startReplay(ui);
  const cases = [
    // [focused element, keys, position, replay_control calls]
    [null, ['Space'], 125_000, [{ action: 'pause' }]],
    [null, ['ArrowRight'], 125_000, [{ action: 'seek', toMs: 135_000 }]],
    [null, ['ArrowLeft'], 125_000, [{ action: 'seek', toMs: 115_000 }]],
    // Jumps add up before the replay has caught up with the first.
    [null, ['ArrowRight', 'ArrowRight'], 125_000, [{ action: 'seek', toMs: 135_000 }, { action: 'seek', toMs: 145_000 }]],
    [null, ['ArrowLeft'], 4_000, [{ action: 'seek', toMs: 0 }]],
    [null, ['ArrowRight'], DURATION - 4_000, [{ action: 'seek', toMs: DURATION }]],
    // The slider's own arrows are the same jumps, not millisecond steps.
    ['#replay-slider', ['ArrowRight'], 125_000, [{ action: 'seek', toMs: 135_000 }]],
    // A focused button or box is not pressed as well.
    ['#replay-play', ['Space'], 125_000, [{ action: 'pause' }]],
    ['#stats-checkbox', ['Space'], 125_000, [{ action: 'pause' }]],
    // Text, the depth slider and the speed list keep their keys.
    ['#symbol-input', ['Space', 'ArrowLeft'], 125_000, []],
    ['#depth-slider', ['ArrowRight'], 125_000, []],
  ];
  for (const [focus, keys, position, sent] of cases) {
    const where = `${focus} ${keys}`;
    await ui.fire('replay-status', status({ position_ms: position, reset: true }));
    if (focus) await ui.page.focus(focus);
    else await ui.blur();
    const before = (await controls(ui)).length;
    for (const key of keys) await ui.page.keyboard.press(key);
    await ui.settleMicrotasks();
    assert.deepEqual((await controls(ui)).slice(before), sent, where);
    // The replay starts again at each point it was sent to.
    for (const { toMs } of sent.filter((c) => c.action === 'seek')) {
      await ui.fire('replay-status', status({ position_ms: toMs, reset: true }));
    }
  }
  assert.equal(await ui.page.isChecked('#stats-checkbox'), true);
  const typed = await ui.page.inputValue('#symbol-input');
  assert.deepEqual([typed.length, typed.trim()], [5, 'ABAT']);
  assert.equal(await ui.text('depth-value'), '21');

  // A held Space toggles once.
  await ui.blur();
  const before = (await controls(ui)).length;
  await ui.page.keyboard.down(' ');
  await ui.page.keyboard.down(' ');
  await ui.page.keyboard.down(' ');
  await ui.page.keyboard.up(' ');
  assert.equal((await controls(ui)).length - before, 1);

  // The dialog's fields are typed into.
  await ui.page.click('#settings-btn');
  await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  await ui.page.keyboard.press('Space');
  await ui.page.keyboard.press('ArrowLeft');
  assert.equal((await controls(ui)).length - before, 1);
});

test('a restart clears the tape and the statistics: the prints after it are the tape of that point', async (t) => {
  const ui = await open(t);
  await startReplay(ui);
  await ui.fire('depth-update', depthFrame({ pressure: 2, total_volume: 5000, vwap: 9.5 }));
  for (const price of [10, 11]) await ui.fire('trade-update', trade(price));
  // An ordinary status leaves them.
  await ui.fire('replay-status', status({ position_ms: 126_000 }));
  assert.equal((await ui.tape()).length, 2);
  assert.equal(await ui.text('stat-vwap'), '9.50');

  // The restart, and the tape of its point, delivered together, as the shell does.
  await ui.page.evaluate(([reset]) => {
    window.__test.fire('trade-update', { time: 'old', price: 12, size: 1, exchange: 'X' });
    window.__test.fire('replay-status', reset);
    for (const [time, price] of [['a', 13], ['b', 12.5]]) window.__test.fire('trade-update', { time, price, size: 1, exchange: 'X' });
  }, [status({ position_ms: 60_000, reset: true })]);
  // Lower than the print before the restart, but the first of its tape: flat.
  assert.deepEqual((await ui.tape()).map((r) => [r.cells[0], r.cls]), [['b', 'tas-down'], ['a', 'tas-flat']]);
  for (const id of ['stat-pressure', 'stat-vol', 'stat-vwap']) assert.equal(await ui.text(id), '--', id);
  // The book stays until the next frame replaces it.
  assert.equal((await ui.ladder()).length, 1);
});

test('no stale warning while the replay is paused or over; "Replay ended" and play again', async (t) => {
  const ui = await open(t, { fakeClock: true });
  await startReplay(ui);
  await ui.blur();
  await ui.fire('feed-health', { stale: true, quiet_ms: 5900 });
  assert.equal(await ui.visible('feed-health'), true, 'a playing replay that goes quiet is stale');
  assert.equal(await ui.text('feed-health'), 'No market data for 5 s');

  const cases = [
    // [status, "Replay ended" shown, play button]
    [{ playing: false }, false, 'Play'],
    [{ playing: false, ended: true, position_ms: DURATION }, true, 'Play again'],
    // The back end may keep "playing" on at the end.
    [{ playing: true, ended: true, position_ms: DURATION }, true, 'Play again'],
  ];
  for (const [fields, ended, play] of cases) {
    await ui.fire('replay-status', status({ playing: true }));
    await ui.fire('feed-health', { stale: true, quiet_ms: 6000 });
    assert.equal(await ui.visible('feed-health'), true);
    await ui.fire('replay-status', status(fields));
    assert.equal(await ui.visible('feed-health'), false, JSON.stringify(fields));
    const shown = await looks(ui);
    assert.deepEqual([shown.ended, shown.play], [ended, play], JSON.stringify(fields));
    // Nor does a warning sent now show, or a count left running come back.
    await ui.fire('feed-health', { stale: true, quiet_ms: 7000 });
    await ui.page.clock.runFor(3000);
    assert.equal(await ui.visible('feed-health'), false, JSON.stringify(fields));
  }

  // Played again, the end is no longer said.
  await ui.page.keyboard.press('Space');
  assert.deepEqual((await controls(ui)).at(-1), { action: 'play' });
  assert.equal((await looks(ui)).ended, false);
  await ui.settleMicrotasks();
  await ui.fire('replay-status', status({ position_ms: 0, reset: true }));
  assert.deepEqual([(await looks(ui)).ended, (await looks(ui)).play], [false, 'Pause']);
});

test('a reloaded page restores the replay from get_state', async (t) => {
  const cases = [
    // [get_state, badge, bar's time and play button, or null]
    [{ connected: true, symbol: 'ABAT', replay: status({ playing: false, position_ms: 600_000 }) },
      'REPLAY 16 Dec 2026', ['06:42:07', 'Play']],
    [{ connected: true, symbol: 'ABAT', replay: status({ ended: true, position_ms: DURATION }) },
      'REPLAY 16 Dec 2026', ['07:02:07', 'Play again']],
    [{ connected: true, symbol: 'SPY', replay: null }, null, null],
    [{ connected: true, symbol: 'SPY' }, null, null],
    // No session, no replay, whatever the reply holds beside.
    [{ connected: false, replay: status() }, null, null],
  ];
  for (const [state, badge, bar] of cases) {
    const ui = await open(t, { state, timezoneId: NEW_YORK });
    const shown = await looks(ui);
    assert.equal(shown.badge, badge, JSON.stringify(state));
    assert.equal(shown.bar, bar !== null, JSON.stringify(state));
    if (bar) assert.deepEqual([shown.time, shown.play], bar);
  }
});

test('session events that come before the start-up state win over it', async (t) => {
  const cases = [
    // [events before get_state answers, its replay, replaying after]
    [[['connection-status', LIVE]], status(), false],
    [[['connection-status', REPLAY_SESSION], ['replay-status', status()]], null, true],
    [[['replay-status', status()]], null, true],
  ];
  for (const [events, replay, replaying] of cases) {
    const ui = await open(t, { replies: { get_state: { hold: true } } });
    for (const [name, payload] of events) await ui.fire(name, payload);
    await ui.settle('get_state', { value: { symbol: 'ABAT', connected: true, depth: 10, replay } });
    await ui.settleMicrotasks();
    assert.equal((await looks(ui)).bar, replaying, JSON.stringify(events));
  }
});
