// The shell serves index.html under a content security policy that allows only its own
// inline bridge script, and splices that script in at the marker. The browser tests load the
// file without that policy, so an inline script or handler would pass them and fail in the
// shell; these checks read the file itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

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

test('no inline script or inline event handler', () => {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2].trim()]), [['src="main.js"', '']]);
  assert.deepEqual(html.match(/\son[a-z]+\s*=/gi), null);
  assert.doesNotMatch(html, /javascript:/i);
});
