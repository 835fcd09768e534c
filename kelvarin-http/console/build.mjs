// Builds the console's files into one directory, ready to be built into the
// daemon:
//   node build.mjs --out DIR
// DIR is emptied first, then receives index.html and static/{js,css,font}/.
//
// Same sources, same bytes: esbuild's output does not depend on the time or
// the machine, every name carries the first 8 hex digits of the SHA-1 of its
// bytes, and nothing is fetched from the network. The one exception to the
// hashed names is the console's own script, whose name is fixed; the page
// loads it with "?v=<its hash>" so that a browser never keeps a stale copy.
//
// The three libraries each become one script that publishes its modules on
// globalThis.__kelvarin; every other script imports them from there, so the
// page holds exactly one copy of each.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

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

// Modules that the library scripts publish, by import path.
const SHARED = {
  'react': 'view',
  'react-dom': 'view',
  'react-dom/client': 'view',
  'react/jsx-runtime': 'view',
  '@mui/material': 'ui',
  '@mui/material/utils': 'ui',
  '@mui/material/styles': 'ui',
  'axios': 'http',
};

// Resolves the shared modules that `own` does not bundle itself to the
// library scripts' globals.
function fromGlobals(own) {
  return {
    name: 'from-globals',
    setup(build) {
      build.onResolve({ filter: /^[@a-z]/ }, (args) => {
        const lib = SHARED[args.path];
        if (!lib || lib === own) return undefined;
        return { path: args.path, namespace: 'kelvarin-global' };
      });
      build.onLoad({ filter: /.*/, namespace: 'kelvarin-global' }, (args) => ({
        contents: `module.exports = globalThis.__kelvarin[${JSON.stringify(args.path)}];`,
        loader: 'js',
      }));
    },
  };
}

const common = {
  bundle: true,
  write: false,
  minify: true,
  format: 'iife',
  target: ['es2020'],
  platform: 'browser',
  charset: 'utf8',
  define: { 'process.env.NODE_ENV': '"production"' },
  logLevel: 'warning',
  absWorkingDir: here,
};

// A library script: `source` publishes the modules; returns its output and
// the legal comments esbuild collected from it (possibly empty).
async function library(own, source) {
  const result = await esbuild.build({
    ...common,
    stdin: { contents: source, resolveDir: here, loader: 'js', sourcefile: `${own}.js` },
    outfile: join(here, 'out', `${own}.js`),
    legalComments: 'external',
    plugins: [fromGlobals(own)],
  });
  let js = '';
  let legal = '';
  for (const f of result.outputFiles) {
    if (f.path.endsWith('.LEGAL.txt')) legal = f.text;
    else if (f.path.endsWith('.js')) js = f.text;
  }
  return { js, legal: legal.trim() };
}

const publish = (entries) =>
  'globalThis.__kelvarin = globalThis.__kelvarin || {};\n' +
  entries.map(([path, name]) => `globalThis.__kelvarin[${JSON.stringify(path)}] = ${name};`)
    .join('\n');

const libraries = [
  ['react', await library('view', `
import React from 'react';
import ReactDOM from 'react-dom';
import ReactDOMClient from 'react-dom/client';
import JsxRuntime from 'react/jsx-runtime';
${publish([['react', 'React'], ['react-dom', 'ReactDOM'], ['react-dom/client', 'ReactDOMClient'],
           ['react/jsx-runtime', 'JsxRuntime']])}
`)],
  ['mui', await library('ui', `
import * as Material from '@mui/material';
${publish([['@mui/material', 'Material'], ['@mui/material/utils', 'Material'],
           ['@mui/material/styles', 'Material']])}
`)],
  ['axios', await library('http', `
import axios from 'axios';
${publish([['axios', 'axios']])}
`)],
];

const files = new Map();  // relative path -> bytes
const hashed = (dir, stem, ext, bytes) => {
  const path = `static/${dir}/${stem}.${hash8(bytes)}.${ext}`;
  files.set(path, bytes);
  return `/${path}`;
};

const libraryUrls = [];
for (const [stem, { js, legal }] of libraries) {
  let script = js;
  if (legal) {
    const licence = hashed('js', stem, 'LICENSE.txt', Buffer.from(legal + '\n'));
    script = `/*! For licence information please see ${licence} */\n${js}`;
  }
  libraryUrls.push(hashed('js', stem, 'js', Buffer.from(script)));
}

const app = await esbuild.build({
  ...common,
  entryPoints: [join(here, 'src', 'main.jsx')],
  outfile: join(here, 'out', 'index.js'),
  jsx: 'automatic',
  legalComments: 'eof',
  plugins: [fromGlobals('app')],
});
const appBytes = Buffer.from(app.outputFiles.find((f) => f.path.endsWith('.js')).text);
files.set(CONSOLE_SCRIPT, appBytes);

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

const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1">
<title>Kelvarin</title>
<link rel="stylesheet" href="${cssUrl}">
${libraryUrls.map((u) => `<script defer src="${u}"></script>`).join('\n')}
<script defer src="/${CONSOLE_SCRIPT}?v=${hash8(appBytes)}"></script>
</head>
<body>
<div id="root"></div>
</body>
</html>
`;
files.set('index.html', Buffer.from(page));

rmSync(outDir, { recursive: true, force: true });
for (const [path, bytes] of [...files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
  mkdirSync(dirname(join(outDir, path)), { recursive: true });
  writeFileSync(join(outDir, path), bytes);
}
