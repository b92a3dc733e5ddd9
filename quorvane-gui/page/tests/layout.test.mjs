// The small window: at its smallest size, at the size it opens at and at a large one, nothing
// of the ladder is cut, the tape gives way, every toolbar control stays reachable, the
// statistics and the settings dialog fit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WINDOW_SIZES, usePages, wideFrame } from './harness.mjs';
import { cutCells } from './layout_checks.mjs';

const open = usePages();

const sizeName = ({ width, height }) => `${width}x${height}`;

// Large enough sizes to be marked, so that the bold of the marks is measured too.
const VIEW = { orderThreshold: 1000000, printThreshold: 1000000, staleAfterMs: 5000 };
const SESSION = { connected: true, symbol: 'ABAT', stats_visible: true,
  company_info: { long_name: 'American Battery Technology Company', industry: 'Materials', category: 'Lithium' } };

async function openFilled(t, viewport, extra = {}) {
  const ui = await open(t, { viewport, state: SESSION, replies: { get_view_settings: { value: VIEW } }, ...extra });
  await ui.fire('depth-update', wideFrame());
  await ui.page.evaluate(() => {
    for (let i = 0; i < 40; i++) {
      window.__test.fire('trade-update', { time: '09:30:01', price: 12345.67 + (i % 3), size: 9999999, exchange: 'NSDQ' });
    }
  });
  return ui;
}

// The ladder rows wholly inside its scrolled view.
function rowsShown() {
  const view = document.getElementById('book-scroll').getBoundingClientRect();
  return [...document.querySelectorAll('#book-body tr')].filter((r) => {
    const b = r.getBoundingClientRect();
    return b.top >= view.top - 0.5 && b.bottom <= view.bottom + 0.5;
  }).length;
}


// Each size with the heatmap off, then on (beside or above the ladder, as the window allows).
const SIZES_AND_HEATMAP = [false, true].flatMap((heatmap) => WINDOW_SIZES.map((viewport) => [viewport, heatmap]));
const withHeatmap = (heatmapVisible) => ({ replies: { get_view_settings: { value: { ...VIEW, heatmapVisible } } } });

test('no ladder price, size or exchange code is cut, and the header stands over its columns, the heatmap off or on', async (t) => {
  for (const [viewport, heatmap] of SIZES_AND_HEATMAP) {
    const ui = await openFilled(t, viewport, withHeatmap(heatmap));
    const where = sizeName(viewport) + (heatmap ? ', heatmap on' : '');
    // The smallest window has no room for it beside or above the ladder (heatmap_view.test.mjs).
    assert.equal(await ui.visible('heatmap-panel'), heatmap && viewport.width > 500, where);
    const rows = await ui.ladder();
    assert.equal(rows.length, 150, where);
    const marked = await ui.page.$$eval('#book-body td.big-order', (cells) => cells.map((c) => c.className));
    assert.ok(marked.some((c) => c.includes('huge')) && marked.some((c) => !c.includes('huge')), where);
    assert.deepEqual(await ui.page.evaluate(cutCells, '#book-body td, #book-header th'), [], where);
    assert.deepEqual(await ui.page.evaluate(() => [...document.querySelectorAll('#book-body tr')]
      .filter((r) => r.scrollWidth > r.clientWidth).length), 0, `${where}: rows wider than the ladder`);

    // The head's columns over the body's, the scroll bar's room included.
    const misaligned = await ui.page.evaluate(() => {
      const heads = [...document.querySelectorAll('#book-header th')];
      const cells = [...document.querySelector('#book-body tr').cells];
      return heads.map((th, i) => [th.getBoundingClientRect(), cells[i].getBoundingClientRect()])
        .filter(([a, b]) => Math.abs(a.left - b.left) > 1 || Math.abs(a.right - b.right) > 1)
        .map(([a, b]) => `${a.left}..${a.right} over ${b.left}..${b.right}`);
    });
    assert.deepEqual(misaligned, [], where);
  }
});

test('more ladder rows show at 760 x 450 than the 18 of the earlier layout', async (t) => {
  const ui = await openFilled(t, { width: 760, height: 450 });
  // The statistics take their two lines and the company line its one, as in a live session.
  assert.equal(await ui.visible('stats-bar'), true);
  assert.notEqual(await ui.text('company-info'), '');
  const shown = await ui.page.evaluate(rowsShown);
  assert.ok(shown > 18, `${shown} rows shown`);
});

test('the tape gives way first: narrower, then without its exchange column, then behind the Tape button', async (t) => {
  const cases = [
    // [width, tape shown, its width (px, or a test), exchange column shown]
    [1100, true, (w) => w > 240, true],
    [760, true, (w) => w === 240, true],
    [660, true, (w) => w < 240, false],
    [600, false],
    [500, false],
  ];
  for (const [width, shown, widthOk, exchange] of cases) {
    const viewport = { width, height: 450 };
    const ui = await openFilled(t, viewport);
    const where = sizeName(viewport);
    assert.equal(await ui.visible('tas-panel'), shown, where);
    assert.equal(await ui.visible('tape-btn'), !shown, where);
    if (shown) {
      const tapeWidth = (await ui.page.locator('#tas-panel').boundingBox()).width;
      assert.ok(widthOk(tapeWidth), `${where}: tape ${tapeWidth} px`);
    } else {
      // Folded away, the tape opens over the ladder, which keeps its width.
      const bookWidth = () => ui.page.$eval('#book-side', (el) => el.getBoundingClientRect().width);
      const before = await bookWidth();
      await ui.page.click('#tape-btn');
      assert.equal(await ui.page.getAttribute('#tape-btn', 'aria-pressed'), 'true', where);
      assert.equal(await ui.visible('tas-panel'), true, where);
      const panel = await ui.page.locator('#tas-panel').boundingBox();
      assert.ok(panel.x >= 0 && panel.x + panel.width <= width, `${where}: ${JSON.stringify(panel)}`);
      assert.equal(await bookWidth(), before, where);
    }
    const cells = await ui.page.$$eval('#tas-body tr:first-child td', (tds) => tds.map((td) => td.checkVisibility()));
    assert.deepEqual(cells, [true, true, true, exchange ?? false], where);
    assert.deepEqual(await ui.page.evaluate(cutCells, '#tas-body td, #tas-table th'), [], where);
    assert.deepEqual(await ui.page.evaluate(cutCells, '#book-body td'), [], where);
    if (!shown) {
      await ui.page.click('#tape-btn');
      assert.equal(await ui.visible('tas-panel'), false, where);
      assert.equal(await ui.page.getAttribute('#tape-btn', 'aria-pressed'), 'false', where);
    }
  }
});

// Reachable where it is: inside the window, not cut by the toolbar and the topmost element at
// its centre.
function reachable(id) {
  const el = document.getElementById(id);
  if (!el.checkVisibility()) return false;
  const box = el.getBoundingClientRect();
  if (box.width === 0 || box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) return false;
  const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
  return hit === el || el.contains(hit);
}

const CONTROLS = ['symbol-input', 'connect-btn', 'depth-slider', 'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'heatmap-checkbox', 'replay-btn', 'settings-btn'];

test('every toolbar control is in the window or in the overflow menu', async (t) => {
  for (const viewport of WINDOW_SIZES) {
    const where = sizeName(viewport);
    const ui = await openFilled(t, viewport, { fakeClock: true });
    // The longest the toolbar's texts get.
    await ui.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'quic' });
    await ui.fire('feed-link', { state: 'retrying', detail: 'tls: certificate verify failed', retry_in_ms: 30000 });
    await ui.fire('feed-health', { stale: true, quiet_ms: 1234000 });
    assert.equal(await ui.page.$eval('#toolbar', (el) => el.scrollWidth <= el.clientWidth), true, where);

    const direct = [];
    for (const id of CONTROLS) if (await ui.page.evaluate(reachable, id)) direct.push(id);
    const folded = CONTROLS.filter((id) => !direct.includes(id));
    if (folded.length === 0) {
      assert.equal(await ui.visible('more-btn'), false, where);
      continue;
    }
    assert.ok(await ui.page.evaluate(reachable, 'more-btn'), where);
    for (const id of folded) {
      assert.equal(await ui.page.$eval('#' + id, (el) => el.closest('#more-menu') !== null), true, `${where}: ${id} fell off`);
    }
    await ui.page.click('#more-btn');
    assert.equal(await ui.page.getAttribute('#more-btn', 'aria-expanded'), 'true', where);
    for (const id of folded) assert.ok(await ui.page.evaluate(reachable, id), `${where}: ${id} in the open menu`);

    // They work from there, and the menu stays open for the next one.
    for (const id of folded.filter((i) => i.endsWith('-checkbox'))) await ui.page.click('#' + id);
    const sent = (await ui.calls()).filter((c) => c.command.startsWith('set_')).map((c) => c.command);
    const expected = { 'stats-checkbox': 'set_stats_visible', 'aot-checkbox': 'set_always_on_top', 'luld-checkbox': 'set_luld_enabled' };
    assert.deepEqual(sent, folded.filter((i) => i in expected).map((i) => expected[i]), where);
    if (folded.includes('depth-slider')) {
      await ui.page.focus('#depth-slider');
      await ui.page.keyboard.press('ArrowRight');
      assert.equal(await ui.text('depth-value'), '11', where);
    }
    assert.equal(await ui.visible('more-menu'), true, where);
    // Escape closes the menu, and only the menu.
    await ui.page.keyboard.press('Escape');
    assert.equal(await ui.visible('more-menu'), false, where);
    assert.equal(await ui.visible('settings-overlay'), false, where);
    // So does a click anywhere else.
    await ui.page.click('#more-btn');
    await ui.page.mouse.click(viewport.width / 3, viewport.height / 2);
    assert.equal(await ui.visible('more-menu'), false, where);
  }
});

test('the controls go back into the toolbar, in order and as they were, when the window widens', async (t) => {
  const ui = await open(t, { viewport: { width: 500, height: 300 } });
  await ui.page.click('#more-btn');
  await ui.page.click('#aot-checkbox');
  // The media queries report a new size with the next frame.
  const folded = (yes) => ui.page.waitForFunction((y) => document.body.classList.contains('toolbar-folded') === y, yes);
  await ui.page.setViewportSize({ width: 760, height: 450 });
  await folded(false);
  const order = await ui.page.$$eval('#toolbar > *', (els) => els.filter((e) => e.checkVisibility()).map((e) => e.id || e.className));
  assert.deepEqual(order, ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'spacer', 'depth-group', 'view-toggles', 'replay-btn', 'settings-btn']);
  assert.equal(await ui.page.isChecked('#aot-checkbox'), true);
  assert.equal(await ui.visible('more-btn'), false);
  assert.equal(await ui.visible('more-menu'), false);
  // Narrow again: the menu starts closed.
  await ui.page.setViewportSize({ width: 500, height: 300 });
  await folded(true);
  assert.equal(await ui.visible('more-menu'), false);
  assert.equal(await ui.page.$eval('#aot-checkbox', (el) => el.closest('#more-menu') !== null), true);
});

test('the statistics wrap or shorten their labels rather than being cut, the heatmap off or on', async (t) => {
  for (const [viewport, heatmap] of SIZES_AND_HEATMAP) {
    const where = sizeName(viewport) + (heatmap ? ', heatmap on' : '');
    const ui = await openFilled(t, viewport, withHeatmap(heatmap));
    const outside = await ui.page.evaluate(() => {
      const area = document.getElementById('stats-area');
      const style = getComputedStyle(area);
      const a = area.getBoundingClientRect();
      const left = a.left + parseFloat(style.paddingLeft) - 0.5;
      const right = a.right - parseFloat(style.paddingRight) + 0.5;
      const bad = [...area.querySelectorAll('.stat')].filter((s) => {
        const b = s.getBoundingClientRect();
        return b.left < left || b.right > right || b.bottom > a.bottom + 0.5 || s.scrollWidth > s.clientWidth;
      }).map((s) => s.textContent);
      if (area.scrollWidth > area.clientWidth) bad.push('the bar overflows');
      return bad;
    });
    assert.deepEqual(outside, [], where);
    // Every value is there in full.
    assert.equal(await ui.text('stat-vwap'), '12345.67', where);
    assert.equal(await ui.text('stat-cum100'), '-100.0', where);
  }
});

test('the dialog fits: fields scroll between a fixed title and fixed buttons, over an opaque backdrop', async (t) => {
  for (const viewport of WINDOW_SIZES) {
    const where = sizeName(viewport);
    const ui = await openFilled(t, viewport, {
      state: { ...SESSION, needs_setup: true },
      replies: {
        get_view_settings: { value: VIEW },
        get_settings: { value: { protocol: 'quic-tunnel' } },
        save_settings: { value: { keyring_error: 'org.freedesktop.DBus.Error.ServiceUnknown: no Secret Service' } },
      },
    });
    await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
    // The tallest it gets: the tunnel fields, the first-start line and a message.
    await ui.page.fill('#settings-apikey', 'key');
    await ui.page.click('#settings-save');
    await ui.page.waitForSelector('#settings-message', { state: 'visible' });

    for (const scrolled of [false, true]) {
      if (scrolled) await ui.page.$eval('#settings-fields', (el) => { el.scrollTop = el.scrollHeight; });
      for (const id of ['settings-save', 'settings-cancel', 'settings-message', 'settings-title']) {
        assert.ok(await ui.page.evaluate(reachable, id), `${where}: ${id}${scrolled ? ' after scrolling' : ''}`);
      }
    }
    // The last field is reached by scrolling the fields.
    await ui.page.$eval('#settings-fields', (el) => { el.scrollTop = el.scrollHeight; });
    assert.ok(await ui.page.evaluate(reachable, 'settings-start-on-top'), where);

    const backdrop = await ui.page.$eval('#settings-overlay', (el) => getComputedStyle(el).backgroundColor);
    assert.match(backdrop, /^rgb\(\d+, \d+, \d+\)$/, `${where}: an opaque backdrop, not ${backdrop}`);
    // Nothing of the ladder is painted, its scroll bar included.
    assert.equal(await ui.page.$eval('#book-scroll', (el) => el.checkVisibility({ visibilityProperty: true })), false, where);
    await ui.page.click('#settings-cancel');
    assert.equal(await ui.page.$eval('#book-scroll', (el) => el.checkVisibility({ visibilityProperty: true })), true, where);
  }
});

const tooltipShown = (ui) => ui.page.$eval('#tooltip', (el) => el.checkVisibility());

async function hoverForTooltip(ui, selector) {
  await ui.page.hover(selector);
  await ui.page.waitForSelector('#tooltip', { state: 'visible' });
  return ui.page.evaluate(() => {
    const tip = document.getElementById('tooltip');
    const b = tip.getBoundingClientRect();
    return { text: tip.textContent, inside: b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight };
  });
}

test('the settings button: its own tooltip on hover, gone with the click and not back', async (t) => {
  for (const viewport of WINDOW_SIZES) {
    const where = sizeName(viewport);
    const ui = await open(t, { viewport });
    const button = ui.page.getByRole('button', { name: 'Connection Settings (Ctrl+,)' });
    assert.equal(await button.count(), 1, where);
    // No native tooltip, which WebKitGTK would leave on screen over the dialog.
    assert.equal(await button.getAttribute('title'), null, where);
    assert.equal(await tooltipShown(ui), false, where);
    assert.deepEqual(await hoverForTooltip(ui, '#settings-btn'), { text: 'Connection Settings (Ctrl+,)', inside: true }, where);
    await button.click();
    await ui.page.waitForSelector('#settings-overlay', { state: 'visible' });
    assert.equal(await tooltipShown(ui), false, where);
    await ui.page.waitForTimeout(800);
    assert.equal(await tooltipShown(ui), false, where);
    // Closed with the keyboard, the pointer still where the button is: still none.
    await ui.page.keyboard.press('Escape');
    await ui.page.waitForTimeout(800);
    assert.equal(await tooltipShown(ui), false, where);
  }
});

test('every statistic says in its tooltip what it measures and over which window', async (t) => {
  // The smallest window, where the rightmost tooltips would leave it if not kept inside.
  const ui = await openFilled(t, { width: 500, height: 300 });
  const cases = [
    // [value element, words the tooltip must hold]
    ['stat-pressure', ['bid size', 'ask size', 'levels shown', '1.05', '0.95']],
    ['stat-zscore', ['Z-score', 'pressure', 'last 20 frames', '10 a second']],
    ['stat-cum20', ['(bid − ask) ÷ (bid + ask)', 'last 100, 20 and 5 frames']],
    ['stat-ticks', ['Up-ticks', 'down-ticks', 'best bid', 'last 20 moves']],
    ['stat-vol', ['traded', 'today']],
    ['stat-vwap', ['volume-weighted average price', 'today']],
  ];
  for (const [id, words] of cases) {
    await ui.page.mouse.move(0, 0);
    await ui.page.waitForSelector('#tooltip', { state: 'hidden' });
    const tip = await hoverForTooltip(ui, '#' + id);
    assert.ok(tip.inside, `${id}: ${JSON.stringify(tip)}`);
    for (const w of words) assert.ok(tip.text.includes(w), `${id}: "${w}" in "${tip.text}"`);
  }
  // The label names the same statistic as its value.
  const labelTip = await hoverForTooltip(ui, '#stats-bar .stat:first-child .label');
  assert.ok(labelTip.text.startsWith('Book pressure'), labelTip.text);
});

test('the replay badge and bar fit down to the smallest window, the ladder still showing', async (t) => {
  // Their widest: the slowest speed's label, the end said, the whole date in the badge.
  const replay = { symbol: 'ABAT', transport: 'quic', start: '2026-12-16T11:32:07.496Z', duration_ms: 86_399_000,
    position_ms: 86_399_000, speed: 0.25, playing: false, ended: true };
  for (const viewport of WINDOW_SIZES.slice(0, 2)) {
    const where = sizeName(viewport);
    const ui = await openFilled(t, viewport, { state: { ...SESSION, replay } });
    await ui.fire('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 0, protocol: 'replay' });
    await ui.fire('replay-status', replay);
    assert.equal(await ui.visible('replay-ended'), true, where);

    for (const id of ['toolbar', 'replay-bar', 'replay-badge']) {
      assert.equal(await ui.page.$eval('#' + id, (el) => el.scrollWidth <= el.clientWidth), true, `${where}: ${id} overflows`);
    }
    assert.equal(await ui.text('replay-badge'), 'REPLAY 16 Dec 2026', where);
    assert.deepEqual(await ui.page.evaluate(cutCells, '#replay-bar > span, #replay-play'), [], where);
    for (const id of ['replay-play', 'replay-speed', 'replay-slider', 'replay-badge']) {
      assert.ok(await ui.page.evaluate(reachable, id), `${where}: ${id}`);
    }
    // The speed list shows its whole label, and the slider keeps a usable length.
    assert.equal(await ui.page.$eval('#replay-speed', (el) => el.scrollWidth <= el.clientWidth), true, where);
    assert.ok((await ui.page.locator('#replay-slider').boundingBox()).width >= 60, where);

    // The ladder keeps its columns whole and most of its rows.
    assert.deepEqual(await ui.page.evaluate(cutCells, '#book-body td, #book-header th'), [], where);
    const shown = await ui.page.evaluate(rowsShown);
    assert.ok(shown >= (viewport.height < 400 ? 8 : 18), `${where}: ${shown} rows shown`);

    // A refusal, long as a file's path makes it, is shown whole with its dismiss button.
    const fault = 'Cannot open /home/trader/recordings/2026-12-16-session-before-the-open.qvr: ' +
      'recording cut in the middle of entry 12 (byte 4096)';
    await ui.reply('choose_recording', { value: '/home/trader/recordings/2026-12-16-session-before-the-open.qvr' });
    await ui.reply('open_recording', { error: fault });
    await ui.page.keyboard.press('Control+o');
    await ui.page.waitForSelector('#notice', { state: 'visible' });
    assert.equal(await ui.text('notice-text'), fault, where);
    assert.equal(await ui.page.$eval('#notice-text', (el) => {
      const b = el.getBoundingClientRect();
      return el.scrollWidth <= el.clientWidth && b.right <= innerWidth && b.bottom <= innerHeight;
    }), true, where);
    assert.ok(await ui.page.evaluate(reachable, 'notice-close'), where);
    assert.ok(await ui.page.evaluate(reachable, 'replay-play'), `${where}: the bar with the notice`);
  }
});
