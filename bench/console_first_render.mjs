// How long the console's first screen takes to appear, beside a static copy
// of the same screen: the real kelvarind serves the console, a small server
// here serves the copy (the page as the console rendered it, its styles
// inline, the font from the daemon), and Debian's chromium loads each in
// turn. Prints a Markdown table; it passes or fails nothing.
//
//   node bench/console_first_render.mjs [--daemon build/kelvarind/kelvarind] [--rounds 15]
//
// Cold: a new browser context (empty cache) per load. Warm: the same page
// loaded again in that context. Each row runs once as it is and once as a
// phone on home Wi-Fi might: the CPU 4 times slower and 20 Mbit/s with 10 ms
// latency. The time is from the start of navigation to the first frame in
// which "Nothing running" is on screen.
import http from 'node:http';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    daemon: { type: 'string', default: 'build/kelvarind/kelvarind' },
    rounds: { type: 'string', default: '15' },
  },
});
process.env.KELVARIND_BINARY = resolve(args.daemon);
const { Daemon, launchBrowser, openConsole } = await import('../tests/console/harness.mjs');

const TEXT = 'Nothing running';
const rounds = Number(args.rounds);

// Records, in the page, when TEXT is first in the document and the frame
// after that.
const WATCH = (text) => {
  const seen = () => document.body && document.body.textContent.includes(text);
  const mark = () => {
    if (window.kvShownAt !== undefined || !seen()) return;
    window.kvShownAt = -1;
    requestAnimationFrame(() => { window.kvShownAt = performance.now(); });
  };
  new MutationObserver(mark).observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener('DOMContentLoaded', mark);
};

async function startCopyServer(daemon, html) {
  const cache = new Map();
  const server = http.createServer(async (req, res) => {
    if (req.url === '/' || req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
      res.end(html);
      return;
    }
    if (!cache.has(req.url)) {
      const r = await fetch(`${daemon.url}${req.url}`);
      cache.set(req.url, { type: r.headers.get('content-type'), body: Buffer.from(await r.arrayBuffer()) });
    }
    const { type, body } = cache.get(req.url);
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'public, max-age=31536000, immutable' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

// The first screen as the console rendered it, without scripts.
async function staticCopy(browser, daemon) {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await page.getByText(TEXT).waitFor();
    const { css, body } = await page.evaluate(() => ({
      css: [...document.styleSheets].map((sheet) => [...sheet.cssRules].map((r) => r.cssText).join('\n'))
        .join('\n'),
      body: document.body.innerHTML,
    }));
    return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1">
<title>Kelvarin</title>
<style>${css}</style>
</head>
<body>${body}</body>
</html>
`;
  } finally {
    await context.close();
  }
}

async function slowDown(page, phone) {
  if (!phone) return;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 10, downloadThroughput: (20e6 / 8), uploadThroughput: (20e6 / 8),
  });
}

// One cold and one warm load of `url`: milliseconds to the first frame
// with TEXT, and the script bytes the cold load fetched over the wire.
async function load(browser, daemon, url, phone) {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.addInitScript(WATCH, TEXT);
    await slowDown(page, phone);
    let scriptBytes = 0;
    page.on('response', async (response) => {
      if (response.request().resourceType() !== 'script') return;
      const sizes = await response.request().sizes().catch(() => null);
      if (sizes) scriptBytes += sizes.responseBodySize;
    });
    const shown = async () => {
      await page.waitForFunction(() => window.kvShownAt > 0, null, { timeout: 60000 });
      return page.evaluate(() => window.kvShownAt);
    };
    await page.goto(url);
    const cold = await shown();
    const bytes = scriptBytes;
    await page.goto(url);
    const warm = await shown();
    return { cold, warm, bytes };
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.9) - 1)];

const daemon = await Daemon.start();
const browser = await launchBrowser();
let copy;
try {
  copy = await startCopyServer(daemon, await staticCopy(browser, daemon));
  console.log(`| conditions | page | cold median (p90) | warm median (p90) | script bytes on the wire |`);
  console.log(`|---|---|---|---|---|`);
  for (const phone of [false, true]) {
    const times = { console: [], copy: [] };
    let bytes = 0;
    for (let i = 0; i < rounds; i += 1) {
      // Alternate which goes first.
      const order = i % 2 === 0 ? ['console', 'copy'] : ['copy', 'console'];
      for (const which of order) {
        const r = await load(browser, daemon, which === 'console' ? daemon.url : copy.url, phone);
        times[which].push(r);
        if (which === 'console') bytes = r.bytes;
      }
    }
    const row = (which, extra) => {
      const cold = times[which].map((r) => r.cold);
      const warm = times[which].map((r) => r.warm);
      return `| ${phone ? 'CPU ÷4, 20 Mbit/s' : 'as is, loopback'} | ${which === 'console' ? 'console' : 'static copy'} ` +
        `| ${median(cold).toFixed(0)} ms (${p90(cold).toFixed(0)}) | ${median(warm).toFixed(0)} ms (${p90(warm).toFixed(0)}) | ${extra} |`;
    };
    console.log(row('console', bytes));
    console.log(row('copy', 0));
    const ratio = (k) => median(times.console.map((r) => r[k])) / median(times.copy.map((r) => r[k]));
    console.log(`| | console ÷ copy | ${ratio('cold').toFixed(1)}× | ${ratio('warm').toFixed(1)}× | |`);
  }
} finally {
  copy?.server.close();
  await browser.close();
  await daemon.stop();
}
