'use strict';

// Sounds: a click for each large print, a tone for a price alert touched. Off while the volume
// is 0 (the default), and then no audio context is ever made: a trader who never asked for sound
// pays nothing for it.
(function (Q) {
  // No more than this many sounds in any second: a burst of large prints would otherwise be one
  // long buzz that hides the alert tone. Clicks leave the last few places to alert tones, which
  // matter more than one more click.
  const MAX_PER_SECOND = 20;
  const ALERT_RESERVE = 2;
  const WINDOW_MS = 1000;

  const CLICK_HZ = 2200;
  const CLICK_S = 0.03;
  const TONE_HZ = [880, 1320];
  const TONE_S = 0.18;

  let volume = 0;
  let context = null;
  let makeContext = () => {
    const Ctor = window.AudioContext || window.webkitAudioContext;
    return Ctor ? new Ctor() : null;
  };
  // When the sounds in the last second played, oldest first.
  const played = [];

  function setSoundVolume(v) {
    volume = Number.isFinite(v) ? Math.min(100, Math.max(0, Math.round(v))) : 0;
  }

  // Made on first need, not at start-up; a context the engine refuses leaves the page silent.
  function audio() {
    if (context) return context;
    try {
      context = makeContext();
    } catch (e) {
      console.error('audio unavailable:', e);
      makeContext = () => null;
      context = null;
    }
    return context;
  }

  function mayPlay(limit) {
    const now = performance.now();
    while (played.length && now - played[0] >= WINDOW_MS) played.shift();
    if (played.length >= limit) return false;
    played.push(now);
    return true;
  }

  // One short enveloped note, so that it starts and ends without a pop.
  function note(ctx, hz, start, length, peak, type) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = type;
    osc.frequency.setValueAtTime(hz, start);
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(peak, start + 0.004);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + length);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(start);
    osc.stop(start + length + 0.01);
  }

  function play(limit, draw) {
    if (volume <= 0 || !mayPlay(limit)) return false;
    const ctx = audio();
    if (!ctx) return false;
    try {
      // A context made without a user gesture may start suspended.
      if (ctx.state === 'suspended' && typeof ctx.resume === 'function') ctx.resume().catch(() => {});
      draw(ctx, ctx.currentTime || 0, volume / 100);
      return true;
    } catch (e) {
      console.error('sound failed:', e);
      return false;
    }
  }

  // A print at or above the threshold; from twice it, louder.
  function printClick(size, threshold) {
    if (!(threshold > 0 && size >= threshold)) return false;
    const loud = size >= 2 * threshold;
    return play(MAX_PER_SECOND - ALERT_RESERVE, (ctx, t, v) => note(ctx, CLICK_HZ, t, CLICK_S, v * (loud ? 0.6 : 0.3), 'square'));
  }

  function alertTone() {
    return play(MAX_PER_SECOND, (ctx, t, v) => {
      TONE_HZ.forEach((hz, i) => note(ctx, hz, t + i * TONE_S, TONE_S, v * 0.5, 'sine'));
    });
  }

  Object.assign(Q, { setSoundVolume, printClick, alertTone });
})(window.Quorvane);
