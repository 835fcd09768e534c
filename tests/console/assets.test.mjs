// The console's files as the real daemon sends them: every file the page
// loads, with and without gzip, is the same file, named by the hash of its
// own bytes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { gunzipSync } from 'node:zlib';
import { Daemon } from './harness.mjs';

let daemon;

before(async () => {
  daemon = await Daemon.start();
});

after(async () => {
  await daemon?.stop();
});

// A GET whose body is returned as it came over the wire.
function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get(`${daemon.url}${path}`, { headers }, (response) => {
      const parts = [];
      response.on('data', (b) => parts.push(b));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
                                         body: Buffer.concat(parts) }));
      response.on('error', reject);
    });
    request.on('error', reject);
  });
}

// The console's own script has a fixed name; the page asks for it with its
// hash as query.
const CONSOLE_SCRIPT = '/static/js/index.c3665871.js';
const hash8 = (bytes) => createHash('sha1').update(bytes).digest('hex').slice(0, 8);

test('every file the page loads comes gzip-compressed to a browser, the same bytes unpacked', async () => {
  const page = await get('/', { 'Accept-Encoding': 'identity' });
  const html = page.body.toString();
  // The page, the modules it loads and preloads, and the modules those
  // import, found by following the imports.
  const pending = [...html.matchAll(/(?:src|href)="(\/static\/[^"?]+)/g)].map((m) => m[1]);
  const seen = new Set(['/']);
  let compressed = 0;
  let saved = 0;
  while (pending.length > 0) {
    const path = pending.pop();
    if (seen.has(path)) continue;
    seen.add(path);
    const plain = await get(path, { 'Accept-Encoding': 'identity' });
    const packed = await get(path, { 'Accept-Encoding': 'gzip, deflate, br' });
    assert.equal(plain.status, 200, path);
    assert.equal(plain.headers['content-encoding'], undefined, path);
    assert.equal(Number(plain.headers['content-length']), plain.body.length, path);
    assert.equal(packed.headers['content-type'], plain.headers['content-type'], path);
    assert.equal(packed.headers['cache-control'], plain.headers['cache-control'], path);
    if (path === CONSOLE_SCRIPT) {
      assert.ok(html.includes(`${CONSOLE_SCRIPT}?v=${hash8(plain.body)}"`), 'the page asks for this copy');
    } else {
      const name = path.match(/\.([0-9a-f]{8})\.[a-zA-Z0-9.]+$/);
      assert.ok(name, path);
      assert.equal(name[1], hash8(plain.body), `${path} is named by its own bytes`);
    }
    if (/\.(js|css|txt)$/.test(path)) {
      assert.equal(packed.headers['content-encoding'], 'gzip', path);
      assert.equal(packed.headers.vary, 'Accept-Encoding', path);
      assert.equal(plain.headers.vary, 'Accept-Encoding', path);
      assert.ok(packed.body.length < plain.body.length, path);
      assert.deepEqual(gunzipSync(packed.body), plain.body, path);
      compressed += 1;
      saved += plain.body.length - packed.body.length;
    } else {
      assert.equal(packed.headers['content-encoding'], undefined, path);
      assert.deepEqual(packed.body, plain.body, path);
    }
    if (path.endsWith('.js')) {
      for (const m of plain.body.toString().matchAll(/"\.\/([a-z0-9.-]+\.js)"/g)) pending.push(`/static/js/${m[1]}`);
      const licence = plain.body.toString().match(/please see (\/static\/js\/[^ ]+\.LICENSE\.txt)/);
      if (licence) pending.push(licence[1]);
    }
    if (path.endsWith('.css')) {
      for (const m of plain.body.toString().matchAll(/url\((\/static\/[^)]+)\)/g)) pending.push(m[1]);
    }
  }
  assert.ok(compressed >= 6, `${compressed} files compressed`);
  assert.ok(saved > 200_000, `${saved} bytes saved`);

  const packedPage = await get('/', { 'Accept-Encoding': 'gzip' });
  assert.equal(packedPage.headers['content-encoding'], 'gzip');
  assert.deepEqual(gunzipSync(packedPage.body), page.body);
  assert.equal(packedPage.headers['cache-control'], 'no-cache');
});
