'use strict';

// Replay of a recorded session in the window: opening a recording, the badge that stands in for
// the live status while it plays, the transport bar (play and pause, speed, position) and its
// keys. The back end plays the recording as a session of its own; this side only shows where
// the player stands and asks it to move.
(function (Q) {
  const { state, $, isNum, isText, errorText, invoke, pad, clock, day, zoneName, onTimeZone, setText } = Q;
  const { clearTape, resetStats, onFeedHealth, closeMenu } = Q;

  const JUMP_MS = 10000;
  const PLAY_LOOKS = {
    // [glyph, name, tooltip]
    play: ['\u25B6', 'Play', 'Play (Space)'],
    pause: ['\u25AE\u25AE', 'Pause', 'Pause (Space)'],
    again: ['\u21BB', 'Play again', 'Play again from the start (Space)'],
  };

  const body = document.body;
  const symbolInput = $('symbol-input');
  const openBtn = $('replay-btn');
  const badge = $('replay-badge');
  const badgeDate = $('replay-date');
  const playBtn = $('replay-play');
  const speedSelect = $('replay-speed');
  const slider = $('replay-slider');
  const timeText = $('replay-time');
  const endText = $('replay-end');
  const endedText = $('replay-ended');
  const notice = $('notice');
  const noticeText = $('notice-text');

  const OFFERED_SPEEDS = [...speedSelect.options].map((o) => Number(o.value));

  // Which session the newest "connection-status" announced: null before any, then 'replay',
  // 'live' or 'none'. A replay's status is only believed while a replay is the session, so that
  // a word of one that has just ended cannot bring it back over the live view.
  let session = null;
  // What the user asked for and the back end has not shown yet: a position (seeks in flight are
  // counted, each ends with its reset or its error), a play or pause, a speed.
  let seekTarget = null;
  let seeksInFlight = 0;
  let wantPlaying = null;
  let playAsks = 0;
  let wantSpeed = null;
  let speedAsks = 0;
  // The slider is in the user's hand between its first input and its change.
  let dragging = false;
  let opening = false;

  // ---- formats ----

  // Wall-clock times and dates are the window's (common.js): the exchange's zone unless the user
  // chose their own.

  // Without a start time only the time into the recording can be told.
  function elapsed(ms) {
    const s = Math.floor(ms / 1000);
    return Math.floor(s / 3600) + ':' + pad(Math.floor(s / 60) % 60) + ':' + pad(s % 60);
  }

  function speedLabel(speed) {
    return String(speed) + '\u00D7';
  }

  // ---- the replay as the page holds it ----

  // A status without a length is no replay's; any other field missing reads as its plain value.
  function replayOf(p) {
    if (!p || typeof p !== 'object' || !isNum(p.duration_ms)) return null;
    const duration = Math.max(0, p.duration_ms);
    const start = isText(p.start) ? Date.parse(p.start) : NaN;
    return {
      symbol: isText(p.symbol) ? p.symbol : '',
      start: Number.isFinite(start) ? start : null,
      duration,
      position: isNum(p.position_ms) ? Math.min(Math.max(0, p.position_ms), duration) : 0,
      speed: isNum(p.speed) && p.speed > 0 ? p.speed : 1,
      playing: p.playing === true,
      ended: p.ended === true,
      heardAt: performance.now(),
    };
  }

  // The recording's own clock (ms since the epoch) between two statuses, or null when no replay
  // with a known start is shown: what the heatmap puts on its time axis, so that a replay at 16x
  // fills its minutes with 16 times as much of the recording, not the page's minutes.
  function replayNow() {
    const r = state.replay;
    if (!r || r.start === null) return null;
    const moving = r.playing && !r.ended ? (performance.now() - r.heardAt) * r.speed : 0;
    return r.start + Math.min(r.duration, r.position + moving);
  }

  function showsPlaying(r) {
    return wantPlaying !== null ? wantPlaying : r.playing && !r.ended;
  }

  function showsEnded(r) {
    return r.ended && wantPlaying === null && seekTarget === null;
  }

  function shownPosition(r) {
    return seekTarget !== null ? seekTarget : r.position;
  }

  function at(r, ms) {
    return r.start !== null ? clock(r.start + ms) : elapsed(ms);
  }

  function setTip(el, tip) {
    if (el.dataset.tip !== tip) el.dataset.tip = tip;
  }

  // A speed the back end was started with (the command line takes any from 0.1 to 100) is shown
  // as it is, beside the ones offered.
  function showSpeed(speed) {
    for (const o of [...speedSelect.options]) {
      if (o.dataset.extra && Number(o.value) !== speed) o.remove();
    }
    if (!OFFERED_SPEEDS.includes(speed) && ![...speedSelect.options].some((o) => Number(o.value) === speed)) {
      const option = new Option(speedLabel(speed), String(speed));
      option.dataset.extra = 'true';
      const next = [...speedSelect.options].find((o) => Number(o.value) > speed);
      speedSelect.add(option, next || null);
    }
    const value = [...speedSelect.options].find((o) => Number(o.value) === speed).value;
    if (speedSelect.value !== value) speedSelect.value = value;
  }

  function draw() {
    const r = state.replay;
    if (!r) return;
    const playing = showsPlaying(r);
    const ended = showsEnded(r);
    r.quiet = !playing || ended;
    if (r.quiet) onFeedHealth({});

    const date = r.start !== null ? day(r.start) : '';
    setText(badgeDate, date);
    setTip(badge, 'Replaying ' + (r.symbol || 'a recording') +
      (r.start !== null ? ', recorded ' + date + ' from ' + clock(r.start) + ' ' + zoneName() : ''));

    const [glyph, name, tip] = PLAY_LOOKS[ended ? 'again' : playing ? 'pause' : 'play'];
    setText(playBtn, glyph);
    if (playBtn.getAttribute('aria-label') !== name) playBtn.setAttribute('aria-label', name);
    setTip(playBtn, tip);

    showSpeed(wantSpeed !== null ? wantSpeed : r.speed);

    const max = String(r.duration);
    if (slider.max !== max) slider.max = max;
    if (!dragging) {
      const value = String(Math.round(shownPosition(r)));
      if (slider.value !== value) slider.value = value;
      setText(timeText, at(r, shownPosition(r)));
    }
    setText(endText, '/ ' + at(r, r.duration));
    setTip(slider, 'Position in the recording' + (r.start !== null ? ', ' + zoneName() : '') + ' (\u2190 / \u2192: 10 s)');
    setTip(endText, (r.start !== null ? 'Ends ' + clock(r.start + r.duration) + ' ' + zoneName() + '; ' : '') +
      elapsed(r.duration) + ' long');
    endedText.hidden = !ended;
  }

  function forgetRequests() {
    seekTarget = null;
    seeksInFlight = 0;
    wantPlaying = null;
    wantSpeed = null;
    dragging = false;
  }

  // The symbol input shows the recording's symbol, what the window shows the book of; it is
  // written only when that changes, never over what the user is typing.
  function enterReplay(r) {
    const before = state.replay;
    state.replay = r;
    if (r.symbol && (!before || r.symbol !== before.symbol)) symbolInput.value = r.symbol;
    if (!before) {
      forgetRequests();
      body.classList.add('replaying');
    }
    draw();
  }

  function leaveReplay() {
    if (!state.replay) return;
    state.replay = null;
    forgetRequests();
    body.classList.remove('replaying');
    endedText.hidden = true;
  }

  // ---- events ----

  // With "reset" the replay starts over at its position: the prints that follow are the tape as
  // it stood there, and the first of them has no print before it to take a direction from. The
  // statistics are those of that point too, from the next frame on.
  function onReplayStatus(p) {
    if (session === 'live' || session === 'none') return;
    const r = replayOf(p);
    if (!r) return;
    session = 'replay';
    if (p.reset === true) {
      clearTape();
      resetStats();
      if (seeksInFlight > 0 && --seeksInFlight === 0) seekTarget = null;
    }
    enterReplay(r);
  }

  // Every seek starts the replay's session again, announced as a replay once more; any other
  // session, or none, ends the replay.
  function onReplaySession(p) {
    const connected = p.connected === true;
    session = connected ? (p.protocol === 'replay' ? 'replay' : 'live') : 'none';
    if (session !== 'replay') leaveReplay();
  }

  // The replay a reloaded page finds running, unless an event has already told of a newer state.
  function restoreReplay(replay) {
    if (session !== null) return;
    const r = replayOf(replay);
    if (r) {
      session = 'replay';
      enterReplay(r);
    } else {
      leaveReplay();
    }
  }

  // ---- the notice line ----

  function showNotice(text) {
    noticeText.textContent = text;
    notice.hidden = false;
  }

  function hideNotice() {
    notice.hidden = true;
    noticeText.textContent = '';
  }

  // ---- opening a recording ----

  // The back end's refusal names the file and what is wrong with it; the view stays as it was.
  async function openRecording() {
    closeMenu();
    if (opening) return;
    opening = true;
    openBtn.disabled = true;
    try {
      const path = await invoke('choose_recording');
      if (!isText(path)) return;
      const reply = await invoke('open_recording', { path });
      hideNotice();
      // The reply can come before the events of the replay's start; they correct this.
      const r = replayOf(reply);
      if (r && !state.replay) enterReplay({ ...r, playing: true });
    } catch (e) {
      console.error('open recording failed:', e);
      showNotice(errorText(e));
    } finally {
      opening = false;
      openBtn.disabled = false;
    }
  }

  // ---- the transport ----

  function control(args) {
    return invoke('replay_control', args).then(() => true, (e) => {
      console.error('replay_control failed:', e);
      showNotice(errorText(e));
      return false;
    });
  }

  function togglePlay() {
    const r = state.replay;
    if (!r) return;
    const play = showsEnded(r) || !showsPlaying(r);
    wantPlaying = play;
    const ask = ++playAsks;
    draw();
    // Once done, the next status shows it; drawn before that, the button would show the state
    // before the command for a moment. A refusal goes back to what the last status said.
    control({ action: play ? 'play' : 'pause' }).then((ok) => {
      if (ask !== playAsks) return;
      wantPlaying = null;
      if (!ok) draw();
    });
  }

  function setSpeed(speed) {
    if (!state.replay || !(speed > 0)) return;
    wantSpeed = speed;
    const ask = ++speedAsks;
    draw();
    control({ action: 'speed', speed }).then((ok) => {
      if (ask !== speedAsks) return;
      wantSpeed = null;
      if (!ok) draw();
    });
  }

  // The slider waits at the target until the replay has started again there.
  function seekTo(ms) {
    const r = state.replay;
    if (!r) return;
    const toMs = Math.round(Math.min(Math.max(0, ms), r.duration));
    seekTarget = toMs;
    seeksInFlight += 1;
    dragging = false;
    draw();
    control({ action: 'seek', toMs }).then((ok) => {
      if (ok || !state.replay) return;
      seeksInFlight = Math.max(0, seeksInFlight - 1);
      if (seeksInFlight === 0) seekTarget = null;
      draw();
    });
  }

  function seekBy(ms) {
    const r = state.replay;
    if (r) seekTo(shownPosition(r) + ms);
  }

  // While the slider moves, the time shows where it would go; only its release seeks.
  function onSliderInput() {
    const r = state.replay;
    if (!r) return;
    dragging = true;
    setText(timeText, at(r, Number(slider.value)));
  }

  function onSliderChange() {
    if (state.replay) seekTo(Number(slider.value));
  }

  // A drag that ends where it began brings no change event: the slider is the status's again.
  let pressedAt = null;

  function onSliderPress() {
    pressedAt = slider.value;
  }

  function onPointerRelease() {
    if (pressedAt === null) return;
    const unchanged = slider.value === pressedAt;
    pressedAt = null;
    if (unchanged && dragging) {
      dragging = false;
      draw();
    }
  }

  // ---- keys ----

  // Arrows belong to a focused list or to another slider (the depth); the replay's own slider
  // takes them as the 10 s jumps, not as its millisecond steps.
  function ownsArrows(el) {
    return el instanceof HTMLSelectElement || (el instanceof HTMLInputElement && el.type === 'range' && el !== slider);
  }

  // Called for keys outside text fields and the dialog. Space would also press a focused button
  // or tick a focused box, so its default goes; a held Space toggles once.
  function onReplayKey(e) {
    if (!state.replay || e.ctrlKey || e.altKey || e.metaKey) return false;
    if (e.key === ' ') {
      e.preventDefault();
      if (!e.repeat) togglePlay();
      return true;
    }
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !ownsArrows(e.target)) {
      e.preventDefault();
      seekBy(e.key === 'ArrowLeft' ? -JUMP_MS : JUMP_MS);
      return true;
    }
    return false;
  }

  function wireReplay() {
    onTimeZone(() => {
      draw();
      if (dragging && state.replay) setText(timeText, at(state.replay, Number(slider.value)));
    });
    openBtn.addEventListener('click', openRecording);
    playBtn.addEventListener('click', togglePlay);
    speedSelect.addEventListener('change', () => setSpeed(Number(speedSelect.value)));
    slider.addEventListener('input', onSliderInput);
    slider.addEventListener('change', onSliderChange);
    slider.addEventListener('pointerdown', onSliderPress);
    document.addEventListener('pointerup', onPointerRelease, true);
    document.addEventListener('pointercancel', onPointerRelease, true);
    $('notice-close').addEventListener('click', hideNotice);
  }

  Object.assign(Q, {
    replayNow, onReplayStatus, onReplaySession, restoreReplay, openRecording, onReplayKey, wireReplay,
    showNotice,
  });
})(window.Quorvane);
