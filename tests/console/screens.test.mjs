// The console against the real daemon: "Usage", "Admin", "Windows", a
// wrong token, the connection sheet and the layout at two widths.
// With KELVARIN_CONSOLE_SCREENSHOTS set to a directory, the layout test
// leaves its screenshots there.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Daemon, TOKEN, callsSent, expectNotice, launchBrowser, openConsole, runClockUntil, showScreen,
         sleepEntry, waitFor } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const TREE = {
  id: 1, type: 'root', focused: false, nodes: [
    { id: 2, type: 'output', name: 'HDMI-A-1', focused: false, nodes: [
      { id: 3, type: 'workspace', name: '1', focused: false, floating_nodes: [], nodes: [
        { id: 11, type: 'con', name: HOSTILE, app_id: 'foot', pid: 4242, visible: true,
          focused: true, nodes: [], floating_nodes: [] },
      ] },
    ] },
    { id: 4, type: 'output', name: '__i3', focused: false, nodes: [
      { id: 5, type: 'workspace', name: '__i3_scratch', focused: false, nodes: [], floating_nodes: [
        { id: 12, type: 'floating_con', name: null, app_id: null, pid: 4343, visible: false,
          focused: false, window_properties: { class: 'Chess' }, nodes: [], floating_nodes: [] },
      ] },
    ] },
  ],
};

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start({
    config: (dir) => '[service.volume]\nmin_volume = 10\nmax_volume = 80\nallow_mute = true\n' +
      'allow_change = true\n\n' + sleepEntry(dir, 'paint', 'Paint') + sleepEntry(dir, 'chess', 'Chess'),
    tree: TREE,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
});

test('Usage totals per activity and per day', async () => {
  const day = (back) => new Date(Date.now() - back * 86_400_000).toISOString().slice(0, 10);
  daemon.addUsage([['paint', day(0), 1500], ['chess', day(1), 1200], ['paint', day(1), 900],
                   ['chess', day(10), 7200]]);
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Usage');
    await page.getByText('Screen Time').waitFor();
    // 7 days: the row of ten days ago is left out.
    await page.getByTestId('usage-total').filter({ hasText: /^1h$/ }).waitFor();
    const rowsShown = async () => (await page.getByTestId('usage-entry').allInnerTexts())
      .map((t) => t.replace(/\s+/g, ' '));
    assert.deepEqual(await rowsShown(), ['Paint 40m', 'Chess 20m']);
    await page.getByText('Daily Total').waitFor();
    assert.equal(await page.getByTestId('daily-chart').locator(':scope > div').count(), 2);
    await page.getByRole('button', { name: 'Today' }).click();
    await page.getByTestId('usage-total').filter({ hasText: /^25m$/ }).waitFor();
    assert.equal(await page.getByText('Daily Total').count(), 0);
    await page.getByRole('button', { name: '30 Days' }).click();
    await page.getByTestId('usage-total').filter({ hasText: /^3h$/ }).waitFor();
    assert.equal(await page.getByTestId('daily-chart').locator(':scope > div').count(), 3);
  } finally {
    await context.close();
  }
});

test('Windows lists, hides, shows and closes through swaymsg; titles stay text', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Windows');
    await page.getByText('On Screen (1)').waitFor();
    await page.getByText('Scratchpad (1)').waitFor();
    const titles = await page.getByTestId('window-title').allTextContents();
    assert.deepEqual(titles, [HOSTILE, 'Chess']);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(page.dialogs, []);
    await page.getByText('app_id=foot \u00b7 pid=4242 \u00b7 id=11').waitFor();
    await page.getByText('class=Chess \u00b7 pid=4343 \u00b7 id=12').waitFor();

    const onScreen = page.getByTestId('window-card').filter({ hasText: 'id=11' });
    const hidden = page.getByTestId('window-card').filter({ hasText: 'id=12' });
    await onScreen.getByRole('button', { name: 'Hide' }).click();
    await expectNotice(page, 'Moved to scratchpad');
    await hidden.getByRole('button', { name: 'Show' }).click();
    await expectNotice(page, 'Pulled from scratchpad');
    await onScreen.getByRole('button', { name: 'Close' }).click();
    await expectNotice(page, 'Close requested');
    const commands = daemon.swayCommands().filter((c) => !c.startsWith('-t get_tree'));
    assert.deepEqual(commands, ['[con_id=11] move scratchpad', '[con_id=12] scratchpad show',
                                '[con_id=11] kill']);
    assert.deepEqual(page.dialogs, []);
  } finally {
    await context.close();
  }
});

// TREE with one more window on screen.
const withWindow = (id, name) => {
  const tree = structuredClone(TREE);
  tree.nodes[0].nodes[0].nodes.push({ id, type: 'con', name, app_id: 'notes', pid: 5000 + id,
                                      visible: true, focused: false, nodes: [], floating_nodes: [] });
  return tree;
};

test('Windows asks again every 5 s and on Refresh, shows a failed read and an empty tree', async () => {
  const { context, page } = await openConsole(browser, daemon);
  const treeReads = () => callsSent(page).filter((c) => c.method === 'list_windows').length;
  const titles = () => page.getByTestId('window-title').allTextContents();
  try {
    // The page's timers run only when the test moves its clock.
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(daemon.url);
    await showScreen(page, 'Windows');
    await runClockUntil(page, async () => (await page.getByText('On Screen (1)').count()) > 0,
                        'the first list');
    // A window that appears is shown within about 6 s, without a click.
    daemon.setTree(withWindow(13, 'Notes'));
    const reads = treeReads();
    const took = await runClockUntil(page, async () => (await titles()).includes('Notes'),
                                     'the new window', { limitMs: 6000 });
    assert.ok(took >= 3000, `asked again after ${took} ms, not on a 5 s period`);
    assert.equal(treeReads(), reads + 1);
    await page.getByText('On Screen (2)').waitFor();

    // Refresh asks at once: the next period is about 5 s away.
    daemon.setTree(withWindow(14, 'Drawing'));
    await page.getByRole('button', { name: 'Refresh' }).click();
    await runClockUntil(page, async () => (await titles()).includes('Drawing'), 'the refreshed list',
                        { stepMs: 50, limitMs: 1000 });
    assert.ok(!(await titles()).includes('Notes'));

    // A failing get_tree: the error box with the daemon's message, and no
    // "empty" line under it.
    daemon.failTree(true);
    await page.getByRole('button', { name: 'Refresh' }).click();
    const errorBox = page.getByRole('alert').filter({ hasText: 'tree unavailable' });
    await runClockUntil(page, async () => (await errorBox.count()) > 0, 'the error box');
    assert.equal(await page.getByText('No windows reported').count(), 0);

    // An empty tree: "No windows reported" and no sections.
    daemon.failTree(false);
    daemon.setTree({ id: 1, type: 'root', nodes: [] });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await runClockUntil(page, async () => (await page.getByText('No windows reported').count()) > 0,
                        'the empty list', { stepMs: 50, limitMs: 1000 });
    assert.equal(await errorBox.count(), 0);
    assert.equal(await page.getByText(/^(On Screen|Scratchpad) \(/).count(), 0);
  } finally {
    await context.close();
    daemon.failTree(false);
    daemon.setTree(TREE);
  }
});

test('Admin: reload, the volume card drives the sound tool, brightness settles', async () => {
  const { context, page } = await openConsole(browser, daemon);
  const cardOf = (title) => page.locator('.MuiCard-root')
    .filter({ has: page.getByText(title, { exact: true }) });
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Admin');
    await page.getByRole('button', { name: 'Reload Config' }).click();
    await expectNotice(page, 'Config reloaded (2 entries)');
    await page.getByText('(same origin)').waitFor();

    // The stub wpctl starts at 40 %; the slider spans the configured limits.
    const volume = cardOf('Volume');
    const slider = volume.getByRole('slider', { name: 'Volume' });
    await volume.getByText('40%', { exact: true }).waitFor();
    await volume.getByText('Backend: pipewire').waitFor();
    assert.deepEqual([await slider.getAttribute('aria-valuemin'), await slider.getAttribute('aria-valuemax'),
                      await slider.getAttribute('aria-valuenow')], ['10', '80', '40']);
    await volume.getByRole('button', { name: 'Mute' }).click();
    await volume.getByText('Muted', { exact: true }).waitFor();
    assert.equal((await daemon.rpc('get_volume')).muted, true);
    assert.equal(await slider.getAttribute('aria-valuenow'), '10', 'a muted level sits at the bottom');
    await volume.getByRole('button', { name: 'Unmute' }).click();
    await volume.getByText('40%', { exact: true }).waitFor();
    await waitFor(async () => !(await slider.isDisabled()), 'the slider to be usable again');
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await volume.getByText('41%', { exact: true }).waitFor();
    // The card shows the level chosen at once and holds the mute button
    // while the set is under way; once that is back, the card shows what the
    // device answered and the sound tool has it.
    await waitFor(async () => !(await volume.getByRole('button', { name: 'Mute' }).isDisabled()),
                  'the set to be answered');
    assert.equal(await volume.getByTestId('level').innerText(), '41%');
    assert.deepEqual(await daemon.rpc('get_volume').then((v) => [v.percent, v.muted]), [41, false]);

    // The backlight is the machine's own: the card ends in its level, "not
    // available" or the read's error; never a spinner that stays.
    const brightness = cardOf('Brightness');
    await waitFor(async () => (await brightness.getByRole('progressbar').count()) === 0,
                  'the Brightness card to settle', 30000);
    assert.match(await brightness.innerText(),
                 /^Brightness\n+(.*%|Brightness control not available on this device|Error: .+)/s);
  } finally {
    await context.close();
  }
});

test('a slider drag sets every level it passes, in order, and the slider stays where it was left', async () => {
  const { context, page } = await openConsole(browser, daemon);
  const volume = page.locator('.MuiCard-root').filter({ has: page.getByText('Volume', { exact: true }) });
  const slider = volume.getByRole('slider', { name: 'Volume' });
  // Reads of the level answer late, as on a busy device: an answer read
  // before the last change lands after it.
  let lateReads = 0;
  await page.route('**/api/v1/rpc', async (route) => {
    if (!route.request().postData()?.includes('"get_volume"')) return route.continue();
    lateReads += 1;
    try {
      const response = await route.fetch();
      await new Promise((r) => setTimeout(r, 400));
      await route.fulfill({ response });
    } finally {
      lateReads -= 1;
    }
  });
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Admin');
    await waitFor(async () => (await slider.count()) > 0 && !(await slider.isDisabled()), 'the slider');
    const start = Number(await slider.getAttribute('aria-valuenow'));
    const min = Number(await slider.getAttribute('aria-valuemin'));
    const max = Number(await slider.getAttribute('aria-valuemax'));
    // Every level the slider shows, from here on.
    await volume.evaluate((card) => {
      const input = card.querySelector('input[type="range"]');
      window.levelsShown = [Number(input.getAttribute('aria-valuenow'))];
      new MutationObserver(() => {
        const now = Number(input.getAttribute('aria-valuenow'));
        if (now !== window.levelsShown.at(-1)) window.levelsShown.push(now);
      }).observe(card, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    const callsBefore = callsSent(page).length;
    const setBefore = daemon.volumesSet().length;

    const rail = await volume.locator('.MuiSlider-root').boundingBox();
    const xOf = (v) => rail.x + ((v - min) / (max - min)) * rail.width;
    const y = rail.y + rail.height / 2;
    const target = start + 15;
    await page.mouse.move(xOf(start), y);
    await page.mouse.down();
    await page.mouse.move(xOf(target), y, { steps: Math.ceil(xOf(target) - xOf(start)) });
    await page.mouse.up();

    await waitFor(async () => (await daemon.rpc('get_volume')).percent === target, 'the daemon at the target');
    const wanted = Array.from({ length: target - start }, (_, i) => start + 1 + i);
    await waitFor(() => callsSent(page).slice(callsBefore).filter((c) => c.method === 'set_volume').length
                    >= wanted.length, 'the calls of the drag');
    const sets = callsSent(page).slice(callsBefore).filter((c) => c.method === 'set_volume')
      .map((c) => c.params.percent);
    assert.deepEqual(sets, wanted, 'one call per level passed, in order');
    assert.deepEqual(daemon.volumesSet().slice(setBefore), wanted, 'the device got them in the same order');
    // Every answer in, the late reads included.
    const rpcs = (list) => list.filter((url) => url.endsWith('/api/v1/rpc')).length;
    await waitFor(() => lateReads === 0 && rpcs(page.finished) === rpcs(page.requests.map((r) => r.url)),
                  'the answers');
    await waitFor(async () => !(await slider.isDisabled()), 'the slider to be usable again');
    await volume.getByTestId('level').filter({ hasText: `${target}%` }).waitFor();
    assert.equal(await slider.getAttribute('aria-valuenow'), String(target));
    const shown = await page.evaluate(() => window.levelsShown);
    assert.ok(shown.every((v, i) => i === 0 || v > shown[i - 1]),
              `the slider never went back: ${shown.join(' ')}`);
    assert.equal(shown.at(-1), target);
  } finally {
    await context.close();
  }
});

test('a wrong token shows the error and the event source retries every 5 s', async () => {
  const { context, page } = await openConsole(browser, daemon, { token: 'wrong-token' });
  try {
    // The page's timers run only when the test moves the clock. The retry is
    // timed from the page's handling of a refusal, which a loaded machine may
    // deliver late: the page counts the event stream's errors (a listener that
    // runs just before the page's own handler), and the clock moves only after.
    await page.addInitScript(() => {
      const Native = window.EventSource;
      window.eventStreamErrors = 0;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener('error', () => { window.eventStreamErrors += 1; });
        }
      };
    });
    const refusals = (n) => waitFor(async () => (await page.evaluate(() => window.eventStreamErrors)) === n,
                                    `refusal ${n} of the event stream`);
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(daemon.url);
    const events = () => page.requests.filter((r) => r.url.includes('/api/v1/events'));
    await waitFor(() => events().length === 1, 'the first event stream attempt');
    assert.ok(events()[0].url.endsWith('/api/v1/events?token=wrong-token'), events()[0].url);
    await refusals(1);
    await page.clock.runFor(4800);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(events().length, 1, 'no retry before 5 s');
    await page.clock.runFor(300);
    await waitFor(() => events().length === 2, 'the retry after 5 s');
    await refusals(2);
    await page.clock.runFor(5000);
    await waitFor(() => events().length === 3, 'the next retry after 5 s');
    // The read was refused once, and the screen shows the error.
    const error = page.getByText('Error: Valid Bearer token required');
    await waitFor(async () => {
      await page.clock.runFor(1000);
      return (await error.count()) > 0;
    }, 'the error on the screen');
    const rpc = page.requests.find((r) => r.url.endsWith('/api/v1/rpc'));
    assert.equal(rpc.headers.authorization, 'Bearer wrong-token');
    assert.ok(!page.url().includes('token'));
    assert.ok(!daemon.out.includes('wrong-token') && !daemon.out.includes(TOKEN));
  } finally {
    await context.close();
  }
});

test('a first visit without a token shows the token prompt at once, and the prompt leads to the token field', async () => {
  const { context, page } = await openConsole(browser, daemon, { token: null });
  try {
    // The page's clock runs on by itself; the test moves it on later to fire
    // whatever retry the page may have set.
    await page.clock.install();
    // When the first refusal arrived (on a loaded machine the page's own
    // load may take longer than the console's answer to it).
    let refusedAt;
    page.on('requestfinished', (r) => {
      if (r.url().endsWith('/api/v1/rpc')) refusedAt ??= Date.now();
    });
    const started = Date.now();
    await page.goto(daemon.url);
    const prompt = page.getByTestId('token-prompt');
    await prompt.waitFor({ timeout: 15000 });
    const shownAt = Date.now();
    console.log(`token prompt ${shownAt - refusedAt} ms after the refusal, ` +
                `${shownAt - started} ms after the page was asked for`);
    assert.ok(shownAt - refusedAt < 1000, `${shownAt - refusedAt} ms after the refusal`);
    assert.match(await prompt.textContent(), /Token required/);
    assert.match(await prompt.textContent(), /Admin → Connection → Auth Token/);
    await page.getByText('Error: Valid Bearer token required').waitFor({ timeout: 1000 });
    // The refusal is final: 20 s of page time later it has been asked once.
    const reads = () => page.requests.filter((r) => r.url.endsWith('/api/v1/rpc'));
    await page.clock.runFor(20000);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(callsSent(page).map((c) => c.method), ['current_session']);
    assert.equal(reads().length, 1);
    // Nor when the first screen mounts again after the refusal (as it does
    // when the refusal comes before the page's first render).
    await showScreen(page, 'Usage');
    await runClockUntil(page, () => callsSent(page).some((c) => c.method === 'usage_all'),
                        'the Usage screen asked for its data');
    await showScreen(page, 'Now');
    await runClockUntil(page, () => page.getByText('Now Playing').isVisible(), 'the Now screen');
    await page.clock.runFor(20000);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(callsSent(page).filter((c) => c.method === 'current_session').length, 1);

    await prompt.getByRole('button', { name: 'Enter token' }).click();
    const field = page.getByLabel('Auth Token (optional)');
    await field.waitFor();
    await waitFor(() => field.evaluate((e) => e === document.activeElement), 'the token field focused');
    await field.fill(TOKEN);
    const reloaded = page.waitForEvent('load');
    await page.getByRole('button', { name: 'Save & Reload' }).click();
    await reloaded;
    await page.getByText('Nothing running').waitFor({ timeout: 15000 });
    assert.equal(await prompt.count(), 0);
  } finally {
    await context.close();
  }
});

test('the connection sheet stores settings and a blank token sends no header', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Admin');
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByText('Leave blank to use the current host').waitFor();
    const token = page.getByLabel('Auth Token (optional)');
    assert.equal(await token.inputValue(), TOKEN);
    assert.equal(await token.getAttribute('type'), 'password');
    await token.fill('   ');
    await page.getByLabel('API Server URL').fill(` ${daemon.url} `);
    const reloaded = page.waitForEvent('load');
    // The reloaded page's requests (the sheet itself sends none).
    const before = page.requests.length;
    await page.getByRole('button', { name: 'Save & Reload' }).click();
    await reloaded;
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('apiBase'),
                                                localStorage.getItem('apiToken')]),
                     [daemon.url, null]);
    await page.getByText('Error: Valid Bearer token required').waitFor({ timeout: 30000 });
    const calls = page.requests.slice(before).filter((r) => r.url.includes('/api/v1/'));
    assert.ok(calls.length > 0);
    for (const call of calls) {
      assert.equal(call.headers.authorization, undefined, call.url);
      assert.ok(!call.url.includes('token='), call.url);
    }
  } finally {
    await context.close();
  }
});

test('side panel when wide, top bar and bottom navigation when narrow', async () => {
  const shots = process.env.KELVARIN_CONSOLE_SCREENSHOTS;
  await daemon.rpc('launch', { id: 'paint' });
  try {
    for (const width of [1280, 390]) {
      const { context, page } = await openConsole(browser, daemon, { width, height: 844 });
      try {
        await page.goto(daemon.url);
        await page.getByTestId('session-label').filter({ hasText: 'Paint' }).waitFor();
        const nav = page.getByRole('navigation', { name: 'Screens' });
        const box = await nav.boundingBox();
        if (width >= 600) {
          const panel = await page.locator('.MuiDrawer-paper').boundingBox();
          assert.equal(panel.width, 200);
          assert.equal(panel.x, 0);
          assert.ok(box.y < 200, 'the screen list at the top of the panel');
          const main = await page.locator('main').boundingBox();
          assert.ok(main.x >= 200 && main.width <= 720, JSON.stringify(main));
        } else {
          assert.equal(await page.locator('.MuiDrawer-paper').count(), 0);
          assert.ok(Math.abs(box.y + box.height - 844) < 1, `bottom bar at the bottom: ${JSON.stringify(box)}`);
          assert.equal(await nav.getByRole('button').count(), 5);
          const bar = await page.locator('header').boundingBox();
          assert.equal(bar.y, 0);
        }
        for (const label of ['Now', 'Activities', 'Usage', 'Admin', 'Windows']) {
          await nav.getByText(label, { exact: true }).waitFor();
        }
        if (shots) {
          await page.screenshot({ path: join(shots, `now-${width}.png`) });
          await showScreen(page, 'Activities');
          await page.locator('[data-subject="paint"]').waitFor();
          await page.screenshot({ path: join(shots, `activities-${width}.png`), fullPage: true });
          for (const screen of ['Usage', 'Admin', 'Windows']) {
            await showScreen(page, screen);
            await page.waitForTimeout(1000);
            await page.screenshot({ path: join(shots, `${screen.toLowerCase()}-${width}.png`), fullPage: true });
          }
        }
      } finally {
        await context.close();
      }
    }
  } finally {
    await daemon.rpc('stop_current');
  }
});

// Last: the daemon ends with the desktop session.
test('Log Out asks the compositor to exit', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Admin');
    await page.getByText('End the user\'s desktop session and return to the login screen.').waitFor();
    await page.getByRole('button', { name: 'Log Out' }).click();
    await expectNotice(page, 'Logout requested');
    await waitFor(() => daemon.swayCommands().includes('exit'), 'swaymsg exit');
  } finally {
    await context.close();
  }
});
