// The heatmap in the window: off until its box is ticked, the box's choice saved, its place
// beside or above the ladder, and its minutes and the sounds' volume in the settings dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WINDOW_SIZES, usePages, wideFrame } from './harness.mjs';
import { VIEW, geometry, openHeat } from './view_fixtures.mjs';

const open = usePages();

const sizeName = ({ width, height }) => `${width}x${height}`;
const rect = (ui, id) => ui.page.$eval('#' + id, (el) => el.getBoundingClientRect().toJSON());

test('off by default: no panel, and the ladder and tape where they always were', async (t) => {
  for (const reply of [{ value: null }, { value: { orderThreshold: 0, printThreshold: 0, staleAfterMs: 0 } }, { error: 'unreadable' }]) {
    const ui = await open(t, { viewport: { width: 760, height: 450 }, replies: { get_view_settings: reply } });
    await ui.fire('depth-update', wideFrame());
    assert.equal(await ui.visible('heatmap-panel'), false);
    assert.equal(await ui.page.isChecked('#heatmap-checkbox'), false);
    const [main, book, tape] = await Promise.all(['main', 'book-side', 'tas-panel'].map((id) => rect(ui, id)));
    assert.deepEqual([book.left, book.right, tape.right], [main.left, tape.left, main.right]);
    assert.deepEqual(await ui.calls('update_view_settings'), []);
  }
});

test('the Heat box shows and hides the heatmap and saves the choice; a refusal puts the box back and says why', async (t) => {
  const error = 'Could not write view.json: Permission denied';
  const cases = [
    // [update_view_settings reply, shown after the click, footer text]
    [{ value: null }, true, ''],
    [{ error }, false, 'Heatmap not saved: ' + error],
  ];
  for (const [reply, shown, status] of cases) {
    const ui = await open(t, { viewport: { width: 1100, height: 800 }, replies: { update_view_settings: reply } });
    await ui.page.click('#heatmap-checkbox');
    await ui.settleMicrotasks();
    assert.deepEqual((await ui.calls('update_view_settings')).map((c) => c.args), [{ heatmapVisible: true }]);
    assert.equal(await ui.page.isChecked('#heatmap-checkbox'), shown, status);
    assert.equal(await ui.visible('heatmap-panel'), shown, status);
    assert.equal(await ui.page.$eval('#view-status', (el) => (el.hidden ? '' : el.textContent)), status);
    if (!shown) continue;
    await ui.fire('depth-update', wideFrame());
    assert.ok((await geometry(ui)).stored > 0, 'frames are kept while it shows');
    await ui.page.click('#heatmap-checkbox');
    await ui.settleMicrotasks();
    assert.equal(await ui.visible('heatmap-panel'), false);
    assert.deepEqual((await ui.calls('update_view_settings')).at(-1).args, { heatmapVisible: false });
    assert.equal((await geometry(ui)).stored, 0, 'nothing kept while it is off');
  }
});

test('beside the ladder where the window has room, above it otherwise; the ladder keeps the width of its columns', async (t) => {
  // [window, where the panel goes]
  const expected = { '500x300': 'away', '760x450': 'above', '1100x800': 'beside' };
  for (const viewport of WINDOW_SIZES) {
    const where = sizeName(viewport);
    const ui = await openHeat(open, t, { viewport });
    await ui.fire('depth-update', wideFrame());
    assert.equal((await geometry(ui)).place, expected[where], where);
    if (expected[where] === 'away') continue;  // its own test below
    const [panel, book, main, canvas] = await Promise.all(['heatmap-panel', 'book-side', 'main', 'heatmap'].map((id) => rect(ui, id)));
    const ladderMin = await ui.page.evaluate(() => [...document.querySelectorAll('#book-header th')]
      .reduce((sum, th) => sum + parseFloat(getComputedStyle(th).minWidth), 0));
    const scroll = await rect(ui, 'book-scroll');
    assert.ok(scroll.width >= ladderMin, `${where}: ladder ${scroll.width} px for ${ladderMin}`);
    if (expected[where] === 'beside') {
      assert.ok(panel.left >= main.left && Math.abs(panel.right - book.left) <= 1, `${where}: ${JSON.stringify({ panel, book })}`);
      assert.ok(panel.width >= 160 && Math.abs(panel.height - main.height) <= 1, where);
    } else {
      const stats = await rect(ui, 'stats-area');
      assert.ok(panel.bottom <= stats.top + 0.5 && Math.abs(panel.width - book.width) <= 1, `${where}: ${JSON.stringify({ panel, stats })}`);
      assert.ok(panel.height >= 48, where);
    }
    // The canvas fills the panel, one canvas pixel a CSS pixel here.
    const g = await geometry(ui);
    assert.deepEqual([g.width, g.height], [Math.round(canvas.width), Math.round(canvas.height)], where);
    assert.ok(Math.abs(canvas.width - panel.width) <= 1.5 && Math.abs(canvas.height - panel.height) <= 1.5, where);
    assert.ok(Math.abs(g.bucketMs * g.columns - VIEW.heatmapMinutes * 60000) < 1e-6, `${where}: the columns hold the minutes shown`);
  }
});

test('narrowed, the panel moves above the ladder and is drawn again at its new size', async (t) => {
  const ui = await openHeat(open, t, { viewport: { width: 1100, height: 800 } });
  await ui.fire('depth-update', wideFrame());
  const wide = await geometry(ui);
  await ui.page.setViewportSize({ width: 760, height: 450 });
  await ui.page.waitForFunction(() => document.body.classList.contains('heatmap-above'));
  await ui.page.waitForFunction((w) => window.Quorvane.heatmapGeometry().width !== w, wide.width);
  const narrow = await geometry(ui);
  assert.equal(narrow.stored, 1, 'the history is kept through the move');
  assert.equal(narrow.capacity, narrow.columns + 1);
  // The kept column is drawn in the new canvas's newest column.
  const drawn = await ui.page.evaluate(() => {
    const c = document.getElementById('heatmap');
    const d = c.getContext('2d').getImageData(c.width - 1, 0, 1, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] !== 11 || d[i + 1] !== 11 || d[i + 2] !== 14) n++;
    return n;
  });
  assert.ok(drawn > 0, 'drawn again');
});

test('the dialog\'s heatmap minutes and sound volume: filled, saved and in force; out of range refused', async (t) => {
  const ui = await openHeat(open, t, { view: { heatmapMinutes: 7, soundVolume: 40 } });
  const openDialog = async () => {
    await ui.page.click('#settings-btn');
    await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
  };
  await openDialog();
  assert.deepEqual([await ui.page.inputValue('#settings-heatmap-minutes'), await ui.page.inputValue('#settings-sound-volume')], ['7', '40']);
  const refused = [
    // [field, typed, message]
    ['settings-heatmap-minutes', '0', 'Heatmap minutes must be a whole number from 1 to 30'],
    ['settings-heatmap-minutes', '31', 'Heatmap minutes must be a whole number from 1 to 30'],
    ['settings-heatmap-minutes', '2.5', 'Heatmap minutes must be a whole number from 1 to 30'],
    ['settings-heatmap-minutes', '', 'Heatmap minutes must be a whole number from 1 to 30'],
    ['settings-sound-volume', '101', 'Sound volume must be a whole number from 0 to 100'],
    ['settings-sound-volume', '-1', 'Sound volume must be a whole number from 0 to 100'],
  ];
  for (const [id, typed, message] of refused) {
    await ui.page.fill('#settings-heatmap-minutes', '10');
    await ui.page.fill('#settings-sound-volume', '30');
    await ui.page.fill('#' + id, typed);
    await ui.page.click('#settings-save');
    assert.equal(ui.alerts.at(-1), 'Failed to save settings: ' + message, `${id} ${typed}`);
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), id);
  }
  assert.equal(ui.alerts.length, refused.length);
  assert.deepEqual(await ui.calls('save_view_settings'), []);

  await ui.page.fill('#settings-heatmap-minutes', '10');
  await ui.page.fill('#settings-sound-volume', '30');
  await ui.page.click('#settings-save');
  await ui.page.waitForSelector('#settings-overlay', { state: 'hidden' });
  const sent = (await ui.calls('save_view_settings'))[0].args;
  assert.deepEqual([sent.heatmapMinutes, sent.soundVolume, sent.alerts], [10, 30, {}]);
  assert.equal('heatmapVisible' in sent, false, 'the box saves itself');
  const g = await geometry(ui);
  assert.ok(Math.abs(g.bucketMs * g.columns - 10 * 60000) < 1e-6);
  assert.equal(await ui.visible('heatmap-panel'), true, 'still shown after the save');
});
