// The shell serves index.html under a content security policy that allows only its own
// inline bridge script, and splices that script in at the marker. The browser tests load the
// file without that policy, so an inline script or handler would pass them and fail in the
// shell; these checks read the file itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';

const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
const lines = html.split('\n');

test('the bridge marker stands alone in <head> before the style sheet', () => {
  const marker = lines.findIndex((l) => l.trim() === '<!--bridge-->');
  const headStart = lines.findIndex((l) => l.trim() === '<head>');
  const headEnd = lines.findIndex((l) => l.trim() === '</head>');
  const stylesheet = lines.findIndex((l) => l.includes('rel="stylesheet"'));
  assert.ok(marker > headStart && marker < headEnd, 'marker inside <head>');
  assert.ok(stylesheet > marker, 'marker before the style sheet link');
  assert.equal(html.split('<!--bridge-->').length, 2, 'exactly one marker');
});

// The build embeds the scripts index.html loads and refuses any other list, so a script file
// left out of index.html would be neither loaded nor served.
test('no inline script or inline event handler; every script file of the page is loaded once', () => {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.deepEqual(scripts.map((m) => m[2].trim()).filter((body) => body !== ''), [], 'inline script');
  // A tag holds its src alone: no defer, async or module type to change the order they run in.
  const sources = scripts.map((m) => /^src="([^"]+)"$/.exec(m[1].trim())?.[1] ?? `<script${m[1]}>`);
  const files = readdirSync(new URL('..', import.meta.url)).filter((f) => f.endsWith('.js'));
  assert.deepEqual(sources.slice().sort(), files.sort());
  assert.equal(sources.at(-1), 'main.js', 'start-up runs last, once the others have defined what it wires');
  assert.deepEqual(html.match(/\son[a-z]+\s*=/gi), null);
  assert.doesNotMatch(html, /javascript:/i);
});
