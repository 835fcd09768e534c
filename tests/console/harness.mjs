// The console's browser tests' harness: the real kelvarind on a free
// loopback port with a token and a temporary tree, a stub swaymsg on its
// PATH that answers get_tree from a file and records every command, a stub
// wpctl that keeps the sound level and mute in a file, and Debian's
// chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync,
         writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(new URL('../../kelvarin-http/console/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const TOKEN = 'console-test-token';
export const TIME_ZONE = 'UTC';
const CHROMIUM = '/usr/bin/chromium';

// Waits until `check` returns a truthy value; generous by default, the
// machine is loaded.
export async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A process entry running a private copy of sleep.
export function sleepEntry(dir, id, label, extra = '') {
  const program = join(dir, 'bin', `kv-${id}`);
  copyFileSync('/bin/sleep', program);
  chmodSync(program, 0o755);
  return `[[entries]]\nid = ${JSON.stringify(id)}\nlabel = ${JSON.stringify(label)}\n` +
    `kind = { type = "process", command = ${JSON.stringify(program)}, args = ["600"] }\n${extra}\n`;
}

export class Daemon {
  // `config(dir)` gives the TOML after the service tables; `tree` is the
  // stub compositor's get_tree answer; `launcher` is a command line the
  // daemon's own is appended to (a wrapper that execs it, so the child stays
  // the daemon).
  static async start({ config = () => '', tree = { id: 1, type: 'root', nodes: [] },
                       launcher = [] } = {}) {
    const binary = process.env.KELVARIND_BINARY;
    if (!binary || !existsSync(binary)) throw new Error('KELVARIND_BINARY names no kelvarind');
    const d = new Daemon();
    d.dir = mkdtempSync(join(tmpdir(), 'kv-console-'));
    for (const sub of ['bin', 'data', 'home', 'xdg-runtime']) mkdirSync(join(d.dir, sub), { mode: 0o700 });
    d.port = await freePort();
    d.swayLog = join(d.dir, 'swaymsg.log');
    d.treeFile = join(d.dir, 'tree.json');
    d.setTree(tree);
    const stub = join(d.dir, 'bin', 'swaymsg');
    writeFileSync(stub, `#!/bin/sh
printf '%s\\n' "$*" >> '${d.swayLog}'
if [ "$1" = "-t" ] && [ "$2" = "get_tree" ]; then
  if [ -e '${d.treeFile}.fail' ]; then echo 'tree unavailable' >&2; exit 1; fi
  cat '${d.treeFile}'; exit 0
fi
printf '[{"success": true}]\\n'
`);
    chmodSync(stub, 0o755);
    // The sound tool: starts at 40 %, unmuted; "set-volume" takes "N%" and
    // is recorded, one line per call.
    const volume = join(d.dir, 'volume');
    d.volumeLog = join(d.dir, 'set-volume.log');
    writeFileSync(volume, '40 0\n');
    const wpctl = join(d.dir, 'bin', 'wpctl');
    writeFileSync(wpctl, `#!/bin/sh
read percent muted < '${volume}'
case "$1" in
  status) exit 0 ;;
  get-volume)
    printf 'Volume: %d.%02d' $((percent / 100)) $((percent % 100))
    if [ "$muted" = 1 ]; then printf ' [MUTED]'; fi
    printf '\\n' ;;
  set-volume)
    printf '%s\\n' "\${3%\\%}" >> '${d.volumeLog}'
    printf '%s %s\\n' "\${3%\\%}" "$muted" > '${volume}' ;;
  set-mute)
    case "$3" in toggle) muted=$((1 - muted)) ;; *) muted=$3 ;; esac
    printf '%s %s\\n' "$percent" "$muted" > '${volume}' ;;
  *) exit 1 ;;
esac
`);
    chmodSync(wpctl, 0o755);
    d.socket = join(d.dir, 'kelvarind.sock');
    writeFileSync(join(d.dir, 'config.toml'), `config_version = 1

[service.display]
docking_enabled = false

[service.management_api]
enabled = true
bind = "127.0.0.1"
port = ${d.port}
auth_token = "${TOKEN}"

${config(d.dir)}`);
    d.out = '';
    const command = [...launcher, binary, '--config', join(d.dir, 'config.toml'), '--socket', d.socket,
                     '--data-dir', join(d.dir, 'data')];
    d.child = spawn(command[0], command.slice(1), {
      cwd: d.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        PATH: `${join(d.dir, 'bin')}:/usr/local/bin:/usr/bin:/bin`,
        HOME: join(d.dir, 'home'),
        USER: 'kelvarin-test',
        XDG_RUNTIME_DIR: join(d.dir, 'xdg-runtime'),
        TZ: TIME_ZONE,
        LANG: 'C.UTF-8',
        DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(d.dir, 'no-system-bus')}`,
      },
    });
    d.child.stdout.on('data', (b) => { d.out += b; });
    d.child.stderr.on('data', (b) => { d.out += b; });
    d.exited = new Promise((resolve) => d.child.once('exit', resolve));
    await waitFor(() => d.out.includes(`Management HTTP API listening addr=127.0.0.1:${d.port}`),
                  `the API to listen; output:\n${d.out}`);
    return d;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  setTree(tree) {
    writeFileSync(this.treeFile, JSON.stringify(tree));
  }

  // Makes the stub swaymsg's get_tree fail (exit 1, "tree unavailable" on
  // standard error) or answer again.
  failTree(fail) {
    if (fail) writeFileSync(`${this.treeFile}.fail`, '');
    else rmSync(`${this.treeFile}.fail`, { force: true });
  }

  // The levels the stub wpctl was asked to set, in order.
  volumesSet() {
    return existsSync(this.volumeLog)
      ? readFileSync(this.volumeLog, 'utf8').split('\n').filter(Boolean).map(Number) : [];
  }

  // The commands the stub swaymsg received, one line each.
  swayCommands() {
    return existsSync(this.swayLog) ? readFileSync(this.swayLog, 'utf8').split('\n').filter(Boolean) : [];
  }

  // A management call over HTTP, as curl would make it.
  async rpc(method, params = {}) {
    const r = await fetch(`${this.url}/api/v1/rpc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ method, params }),
    });
    const body = await r.json();
    if (r.status !== 200) throw new Error(`${method}: ${r.status} ${JSON.stringify(body)}`);
    return body;
  }

  // A management call over the local socket.
  socketCall(method, params = {}) {
    return new Promise((resolve, reject) => {
      const conn = net.createConnection(this.socket);
      let buffer = '';
      conn.on('data', (b) => {
        buffer += b;
        const line = buffer.split('\n').find((l) => l.includes('"request_id":1'));
        if (line) {
          conn.end();
          resolve(JSON.parse(line));
        }
      });
      conn.on('error', reject);
      conn.write(`${JSON.stringify({ request_id: 1, api_version: 1, method, params })}\n`);
    });
  }

  // Adds recorded usage straight into the store.
  addUsage(rows) {
    const sql = rows.map(([entry, day, secs]) =>
      `INSERT INTO usage (entry_id, day, duration_secs) VALUES ('${entry}', '${day}', ${secs}) ` +
      `ON CONFLICT(entry_id, day) DO UPDATE SET duration_secs = ${secs};`).join('\n');
    execFileSync('sqlite3', [join(this.dir, 'data', 'kelvarind.db')], { input: sql });
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      const killer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(killer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// Waits for a notice that contains `text` (a string), or whose whole text
// matches `text` (a regular expression).
export async function expectNotice(page, text) {
  await page.getByTestId('notice').locator('.MuiAlert-message').filter({ hasText: text }).first()
    .waitFor({ timeout: 15000 });
}

// The management calls the page has sent so far, in order: {method, params}.
export function callsSent(page) {
  return page.requests.filter((r) => r.url.endsWith('/api/v1/rpc') && r.body)
    .map((r) => JSON.parse(r.body));
}

// Runs the page's paused clock forward in steps of `stepMs` until `check`
// holds; fails when `limitMs` of page time pass first. Returns the page time
// it took.
export async function runClockUntil(page, check, what, { stepMs = 100, limitMs = 60000 } = {}) {
  let ran = 0;
  for (;;) {
    if (await check()) return ran;
    if (ran >= limitMs) throw new Error(`${what}: not within ${limitMs} ms of page time`);
    await page.clock.runFor(stepMs);
    ran += stepMs;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs the page's paused clock forward by `totalMs` in steps, letting the
// page answer between them.
export async function runClockFor(page, totalMs, stepMs = 500) {
  for (let ran = 0; ran < totalMs; ran += stepMs) {
    await page.clock.runFor(stepMs);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Opens the screen labelled `label` from the navigation.
export async function showScreen(page, label) {
  await page.getByRole('navigation', { name: 'Screens' }).getByText(label, { exact: true }).click();
}

// A page of the console with `token` stored (none when null); the browser
// shares the daemon's time zone. `dialogs` collects every dialog opened.
export async function openConsole(browser, daemon, { token = TOKEN, width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, timezoneId: TIME_ZONE,
                                             locale: 'en-US' });
  if (token !== null) {
    await context.addInitScript((t) => {
      if (!sessionStorage.getItem('kv-test-seeded')) {
        localStorage.setItem('apiToken', t);
        sessionStorage.setItem('kv-test-seeded', '1');
      }
    }, token);
  }
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.requests = [];
  page.on('request', (request) => page.requests.push({ url: request.url(), headers: request.headers(),
                                                      body: request.postData() }));
  // Requests whose answer the page has in full (or that failed), by URL.
  page.finished = [];
  page.on('requestfinished', (request) => page.finished.push(request.url()));
  page.on('requestfailed', (request) => page.finished.push(request.url()));
  return { context, page };
}
