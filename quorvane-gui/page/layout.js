'use strict';

// The small window: the toolbar's overflow menu, the tape's toggle, and the page's tooltips.
(function (Q) {
  const { $, onLadderDrawn } = Q;

  const toolbar = $('toolbar');
  const depthGroup = $('depth-group');
  const viewToggles = $('view-toggles');
  const tapeBtn = $('tape-btn');
  const replayBtn = $('replay-btn');
  const settingsBtn = $('settings-btn');
  const moreBtn = $('more-btn');
  const moreMenu = $('more-menu');
  const tooltip = $('tooltip');
  const statusText = $('status-text');
  const replayBadge = $('replay-badge');
  const spacer = toolbar.querySelector('.spacer');
  const main = $('main');
  const tape = $('tas-panel');
  const bookScroll = $('book-scroll');

  // ---- the toolbar's overflow menu ----

  // The groups of controls that move into the menu when the toolbar has no room for them, the
  // least used first. Room means: every other control whole, and the status text at least
  // STATUS_MIN_PX wide (it shrinks below that, with its tooltip holding the whole text, only
  // once nothing is left to fold). What it takes changes with the window, the stale warning
  // and the connect button's text, so it is measured rather than set at fixed widths. While a
  // replay plays its badge stands in for the status and wants its whole width; it gives way
  // only where even that is not enough.
  // The recording button goes last: it is small, and the one way into a replay.
  const FOLD_ORDER = [viewToggles, depthGroup, replayBtn];
  // Where the groups stand when they are in the toolbar, in this order, each in front of the
  // element given unless a later one of the same place stays too.
  const HOMES = [[depthGroup, tapeBtn], [viewToggles, tapeBtn], [replayBtn, settingsBtn]];
  const TOOLBAR_ORDER = HOMES.map(([group]) => group);
  const STATUS_MIN_PX = 96;
  const groupWidth = new Map();
  let moreWidth = 0;

  function menuOpen() {
    return !moreMenu.hidden;
  }

  function closeMenu() {
    moreMenu.hidden = true;
    moreBtn.setAttribute('aria-expanded', 'false');
  }

  function toggleMenu() {
    moreMenu.hidden = !moreMenu.hidden;
    moreBtn.setAttribute('aria-expanded', String(!moreMenu.hidden));
  }

  function width(el) {
    return el.getBoundingClientRect().width;
  }

  // What an element would take unshrunk: the badge may already have given way.
  function wantedWidth(el) {
    if (el !== replayBadge) return width(el);
    const style = getComputedStyle(el);
    return Math.max(width(el), el.scrollWidth + parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth));
  }

  // How many groups, in FOLD_ORDER, must go into the menu.
  function groupsToFold() {
    // A group's width is known from when it was last in the toolbar (at the latest at start-up).
    for (const group of TOOLBAR_ORDER) if (group.parentNode === toolbar && width(group) > 0) groupWidth.set(group, width(group));
    if (moreBtn.checkVisibility()) moreWidth = width(moreBtn);
    const style = getComputedStyle(toolbar);
    const room = toolbar.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const gap = parseFloat(style.columnGap) || 0;
    // Whatever stays in the toolbar in any case; the status text and the spacer, which take what
    // is left, are counted as items only.
    const fixed = [...toolbar.children].filter((el) => el !== statusText && el !== spacer && el !== moreMenu &&
      el !== moreBtn && !TOOLBAR_ORDER.includes(el) && el.checkVisibility());
    const statusShown = statusText.checkVisibility();
    let items = fixed.length + (statusShown ? 2 : 1);
    let taken = fixed.reduce((sum, el) => sum + wantedWidth(el), 0) + (statusShown ? STATUS_MIN_PX : 0);
    for (const group of TOOLBAR_ORDER) {
      items += 1;
      taken += groupWidth.get(group) || 0;
    }
    for (let folded = 0; ; folded++) {
      const withMenu = folded > 0 ? moreWidth + gap : 0;
      if (folded === FOLD_ORDER.length || taken + withMenu + (items - 1) * gap <= room) return folded;
      items -= 1;
      taken -= groupWidth.get(FOLD_ORDER[folded]) || 0;
    }
  }

  // Moving a group keeps its elements, their state and their listeners; a group is only moved
  // when its place changes, so that a control in use keeps its focus while the rest changes.
  // Both the toolbar and the menu list their groups in the same order.
  function arrangeToolbar() {
    const folded = new Set(FOLD_ORDER.slice(0, groupsToFold()));
    let home = null;
    let before = null;
    for (const [group, place] of [...HOMES].reverse()) {
      if (place !== home) {
        home = place;
        before = place;
      }
      if (folded.has(group)) continue;
      if (group.parentNode !== toolbar || group.nextElementSibling !== before) toolbar.insertBefore(group, before);
      before = group;
    }
    const inMenu = TOOLBAR_ORDER.filter((group) => folded.has(group));
    if (inMenu.some((group, i) => moreMenu.children[i] !== group)) moreMenu.replaceChildren(...inMenu);
    document.body.classList.toggle('toolbar-folded', inMenu.length > 0);
    if (inMenu.length === 0) closeMenu();
  }

  // The menu button's width, while it is still hidden, for the first arrangement.
  function measureMoreButton() {
    document.body.classList.add('toolbar-folded');
    moreWidth = width(moreBtn);
    document.body.classList.remove('toolbar-folded');
  }

  function onPointerDownOutsideMenu(e) {
    if (menuOpen() && !moreMenu.contains(e.target) && !moreBtn.contains(e.target)) closeMenu();
  }

  // ---- the tape, folded away in a narrow window ----

  function toggleTape() {
    const open = document.body.classList.toggle('tape-open');
    tapeBtn.setAttribute('aria-pressed', String(open));
    placeTape();
  }

  // Open over the ladder, the tape starts under the ladder's first level: the best bid and ask,
  // their exchanges and sizes stay in view beside it. The first level's rows are counted as the
  // ladder draws them; where the rows begin is measured only when something moves them.
  let firstLevelRows = 1;
  const exchangeCount = (level) => (level && Array.isArray(level.exchanges) ? level.exchanges.length : 0);

  function placeTape() {
    if (!document.body.classList.contains('tape-open') || getComputedStyle(tape).position !== 'absolute') return;
    const row = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height')) || 15;
    const top = bookScroll.getBoundingClientRect().top - main.getBoundingClientRect().top + firstLevelRows * row;
    const value = Math.max(0, Math.round(top)) + 'px';
    if (main.style.getPropertyValue('--tape-top') !== value) main.style.setProperty('--tape-top', value);
  }

  function onLadder(bids, asks) {
    const rows = Math.max(exchangeCount(bids[0]), exchangeCount(asks[0]), 1);
    if (rows === firstLevelRows) return;
    firstLevelRows = rows;
    placeTape();
  }

  // ---- tooltips ----

  // The page's own tooltips, for elements with a data-tip: shown after a moment on the pointer,
  // gone on a press, a key, a scroll or when the pointer leaves. An element that was pressed
  // shows none again until the pointer has left its place: a dialog opened and closed over it,
  // the pointer not moved, brings none back. They stay inside the window.
  const TOOLTIP_DELAY_MS = 500;
  const TOOLTIP_MARGIN = 4;
  let tipTarget = null;
  let tipPressed = null;
  let tipTimer = null;

  function hideTooltip() {
    clearTimeout(tipTimer);
    tipTimer = null;
    tooltip.hidden = true;
  }

  function showTooltip(el) {
    const text = el.dataset.tip;
    if (!text || !el.isConnected) return;
    tooltip.textContent = text;
    tooltip.style.left = '0px';
    tooltip.style.top = '0px';
    tooltip.hidden = false;
    const box = el.getBoundingClientRect();
    const tip = tooltip.getBoundingClientRect();
    const maxLeft = window.innerWidth - tip.width - TOOLTIP_MARGIN;
    const left = Math.max(TOOLTIP_MARGIN, Math.min(box.left, maxLeft));
    let top = box.bottom + TOOLTIP_MARGIN;
    if (top + tip.height > window.innerHeight - TOOLTIP_MARGIN) top = box.top - TOOLTIP_MARGIN - tip.height;
    tooltip.style.left = left + 'px';
    tooltip.style.top = Math.max(TOOLTIP_MARGIN, top) + 'px';
  }

  function onPointerOver(e) {
    const el = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
    if (el === tipTarget) return;
    hideTooltip();
    tipTarget = el;
    if (!el || el === tipPressed) return;
    tipTimer = setTimeout(() => {
      tipTimer = null;
      showTooltip(el);
    }, TOOLTIP_DELAY_MS);
  }

  function onPointerMove(e) {
    if (!tipPressed) return;
    const b = tipPressed.getBoundingClientRect();
    if (e.clientX < b.left || e.clientX >= b.right || e.clientY < b.top || e.clientY >= b.bottom) tipPressed = null;
  }

  function onPointerDown(e) {
    hideTooltip();
    tipPressed = tipTarget;
    onPointerDownOutsideMenu(e);
  }

  // The room a scroll bar takes in this engine, for the style sheet's widths.
  function measureScrollbar() {
    const scroll = $('tas-scroll');
    const width = scroll.offsetWidth - scroll.clientWidth;
    if (width > 0) document.documentElement.style.setProperty('--scrollbar', width + 'px');
  }

  function wireLayout() {
    measureScrollbar();
    measureMoreButton();
    arrangeToolbar();
    // The window's width, the stale warning, the connect button's text, the tape button (shown
    // by the style sheet in a narrow window) and the replay's badge (shown in the status's place
    // while a replay plays) change what the toolbar holds.
    // A change of the window's size is arranged for at the next frame, not inside the resize
    // observer's delivery: moving the groups resizes what it watches, which would be reported
    // again in the same delivery (a loop the engine stops and reports as an error). A change of
    // what the toolbar says (the status, the stale warning, the button, the badge) is arranged
    // for at once, once the script that made it is done.
    // What the arrangement itself changes is no news: its records are dropped.
    const mutations = new MutationObserver(() => {
      arrangeToolbar();
      mutations.takeRecords();
    });
    mutations.observe(toolbar, {
      subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class', 'hidden'],
    });
    let arrangeQueued = false;
    const observer = new ResizeObserver(() => {
      if (arrangeQueued) return;
      arrangeQueued = true;
      requestAnimationFrame(() => {
        arrangeQueued = false;
        arrangeToolbar();
      });
    });
    for (const el of [toolbar, $('feed-health'), $('connect-btn'), tapeBtn, replayBadge]) observer.observe(el);
    // The statistics shown or hidden, the window's height: where the ladder's rows begin.
    new ResizeObserver(placeTape).observe(bookScroll);
    onLadderDrawn(onLadder);
    moreBtn.addEventListener('click', toggleMenu);
    tapeBtn.addEventListener('click', toggleTape);

    document.addEventListener('pointerover', onPointerOver);
    document.addEventListener('pointermove', onPointerMove, { passive: true });
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', hideTooltip, true);
    document.addEventListener('scroll', hideTooltip, true);
    document.addEventListener('wheel', hideTooltip, { capture: true, passive: true });
    document.documentElement.addEventListener('pointerleave', () => {
      hideTooltip();
      tipTarget = null;
    });
    window.addEventListener('blur', hideTooltip);
  }

  Object.assign(Q, { wireLayout, menuOpen, closeMenu, hideTooltip });
})(window.Quorvane);
