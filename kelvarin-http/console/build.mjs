// Builds the console's files into one directory, ready to be built into the
// daemon:
//   node build.mjs --out DIR
// DIR is emptied first, then receives index.html and static/{js,css,font}/,
// and beside every text file its gzip form ("<name>.gz").
//
// Same sources, same bytes: esbuild's output does not depend on the time or
// the machine, every name carries the first 8 hex digits of the SHA-1 of its
// bytes, and nothing is fetched from the network. The one exception to the
// hashed names is the console's own script, whose name is fixed; the page
// loads it with "?v=<its hash>" so that a browser never keeps a stale copy.
//
// The scripts are JavaScript modules split by esbuild: the console's own
// script holds the frame and the first screen, the other screens come in
// modules of their own, and what several of them share sits in modules they
// import, each library once.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));

const outArg = process.argv.indexOf('--out');
if (outArg < 0 || !process.argv[outArg + 1]) {
  console.error('usage: node build.mjs --out DIR');
  process.exit(2);
}
const outDir = process.argv[outArg + 1];

if (!existsSync(join(here, 'node_modules', 'esbuild'))) {
  console.error(
    `console build: ${join(here, 'node_modules')} is missing; run scripts/install-deps (npm ci)`);
  process.exit(1);
}
const esbuild = await import('esbuild');

const CONSOLE_SCRIPT = 'static/js/index.c3665871.js';
const FONT_SUBSETS = ['cyrillic', 'cyrillic-ext', 'greek', 'latin', 'latin-ext', 'math',
                      'symbols', 'vietnamese'];
const FONT_WEIGHTS = [300, 400, 500, 700];

const hash8 = (bytes) => createHash('sha1').update(bytes).digest('hex').slice(0, 8);

const files = new Map();  // relative path -> bytes
const hashed = (dir, stem, ext, bytes) => {
  const path = `static/${dir}/${stem}.${hash8(bytes)}.${ext}`;
  files.set(path, bytes);
  return `/${path}`;
};

// The scripts: one module for the frame and the first screen, and the
// modules it imports, at once (what it shares with the other screens) or
// when another screen is first wanted. Every library comes in once, with
// only the parts the console uses.
const built = await esbuild.build({
  bundle: true,
  write: false,
  minify: true,
  format: 'esm',
  splitting: true,
  target: ['es2020'],
  platform: 'browser',
  charset: 'utf8',
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'warning',
  absWorkingDir: here,
  entryPoints: [join(here, 'src', 'main.jsx')],
  outdir: join(here, 'out'),
  entryNames: '[name]',
  chunkNames: '[name]-[hash]',
  jsx: 'automatic',
  legalComments: 'external',
  metafile: true,
});
const relative = (abs) => abs.slice(here.length + 1);  // "out/…"
const outputs = new Map();  // "out/x.js" -> { text, legal, imports }
for (const f of built.outputFiles) {
  const rel = relative(f.path);
  if (rel.endsWith('.js')) {
    const { imports } = built.metafile.outputs[rel];
    outputs.set(rel, { text: f.text, legal: '', imports: imports.map((i) => i.path) });
  }
}
for (const f of built.outputFiles) {
  const rel = relative(f.path);
  if (rel.endsWith('.LEGAL.txt')) outputs.get(rel.slice(0, -'.LEGAL.txt'.length)).legal = f.text.trim();
}
if (!outputs.has('out/main.js')) throw new Error('esbuild wrote no out/main.js');

// Each module is named by the hash of its final bytes, so a module's name
// is known only after the names of the modules it imports are written
// into it: the names are given from the leaves of the import graph up.
const named = new Map();  // "out/x.js" -> final basename
const basename = (rel) => rel.slice(rel.lastIndexOf('/') + 1);
const stemOf = (rel) => basename(rel).replace(/-[A-Z0-9]{8}\.js$/, '').replace(/\.js$/, '').toLowerCase();
let staticImports = [];
while (named.size < outputs.size) {
  const ready = [...outputs].filter(([rel, o]) => !named.has(rel) && o.imports.every((i) => named.has(i)));
  if (ready.length === 0) throw new Error('the script modules import each other in a cycle');
  for (const [rel, o] of ready) {
    let text = o.text;
    for (const i of o.imports) text = text.split(`"./${basename(i)}"`).join(`"./${named.get(i)}"`);
    if (o.legal) {
      const licence = hashed('js', stemOf(rel), 'LICENSE.txt', Buffer.from(`${o.legal}\n`));
      text = `/*! For licence information please see ${licence} */\n${text}`;
    }
    const bytes = Buffer.from(text);
    if (rel === 'out/main.js') {
      files.set(CONSOLE_SCRIPT, bytes);
      named.set(rel, basename(CONSOLE_SCRIPT));
      staticImports = built.metafile.outputs[rel].imports
        .filter((i) => i.kind === 'import-statement').map((i) => i.path);
    } else {
      named.set(rel, basename(hashed('js', stemOf(rel), 'js', bytes)));
    }
  }
}
const appBytes = files.get(CONSOLE_SCRIPT);

// The font: the package's declarations of the chosen subsets and weights,
// pointing at hashed copies of their files.
const fontDir = join(here, 'node_modules', '@fontsource', 'roboto');
let css = '';
for (const weight of FONT_WEIGHTS) {
  const declarations = readFileSync(join(fontDir, `${weight}.css`), 'utf8');
  for (const subset of FONT_SUBSETS) {
    const marker = `/* roboto-${subset}-${weight}-normal */`;
    const start = declarations.indexOf(marker);
    if (start < 0) throw new Error(`${weight}.css declares no ${subset}`);
    const end = declarations.indexOf('}', start);
    let block = declarations.slice(start, end + 1);
    block = block.replace(/url\(\.\/files\/([^)]+)\.(woff2?)\)/g, (_, stem, ext) =>
      `url(${hashed('font', stem, ext, readFileSync(join(fontDir, 'files', `${stem}.${ext}`)))})`);
    css += block + '\n';
  }
}
const cssUrl = hashed('css', 'roboto', 'css', Buffer.from(css));

// The first screen's modules are asked for with the page, not one after
// the other as each finds its imports.
const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1">
<title>Kelvarin</title>
<link rel="stylesheet" href="${cssUrl}">
${staticImports.map((i) => `<link rel="modulepreload" href="/static/js/${named.get(i)}">`).join('\n')}
<script type="module" src="/${CONSOLE_SCRIPT}?v=${hash8(appBytes)}"></script>
</head>
<body>
<div id="root"></div>
</body>
</html>
`;
files.set('index.html', Buffer.from(page));

// The gzip form of every text file, beside it as "<name>.gz", for the
// daemon to send to browsers that take it; the file itself, its name and
// its hash stay as they are. The fonts are compressed already.
const COMPRESSED = /\.(html|js|css|txt)$/;
for (const [path, bytes] of [...files]) {
  if (!COMPRESSED.test(path)) continue;
  const packed = gzipSync(bytes, { level: 9 });
  if (packed.length < bytes.length) files.set(`${path}.gz`, packed);
}

rmSync(outDir, { recursive: true, force: true });
for (const [path, bytes] of [...files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
  mkdirSync(dirname(join(outDir, path)), { recursive: true });
  writeFileSync(join(outDir, path), bytes);
}
