// The console against the real daemon: launching and steering sessions
// ("Now", "Activities") and today's overrides and earned time.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Daemon, expectNotice, launchBrowser, openConsole, runClockUntil, showScreen, sleepEntry,
         waitFor } from './harness.mjs';

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start({
    config: (dir) => `[[groups]]
id = "games"
label = "Games"
limits = { daily_quota_seconds = 3600 }

${sleepEntry(dir, 'paint', 'Paint', 'limits = { max_run_seconds = 3600 }')}
${sleepEntry(dir, 'chess', 'Chess', 'group = "games"\ntokens = { from = ["clay"], max_balance_seconds = 600 }')}
${sleepEntry(dir, 'blocks', 'Blocks')}
${sleepEntry(dir, 'clay', 'Clay')}
`,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
});

const card = (page, subject) => page.locator(`[data-subject="${subject}"]`);
const today = () => new Date().toISOString().slice(0, 10);  // both run in UTC

async function currentSession() {
  return daemon.rpc('current_session');
}

test('launch from Activities, extend, reduce and stop on Now', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await page.getByText('Nothing running').waitFor();
    await showScreen(page, 'Activities');
    await card(page, 'paint').getByRole('button', { name: 'Launch' }).click();
    await expectNotice(page, 'Session started!');
    const started = await currentSession();
    assert.equal(started.label, 'Paint');

    await showScreen(page, 'Now');
    await page.getByTestId('session-label').filter({ hasText: 'Paint' }).waitFor();
    assert.equal(await page.getByTestId('session-state').textContent(), 'RUNNING');
    assert.match(await page.getByTestId('time-left').textContent(), /^(1:00:00|59:\d\d)$/);
    const until = new Date(started.deadline);
    const hhmm = `${String(until.getUTCHours()).padStart(2, '0')}:${String(until.getUTCMinutes()).padStart(2, '0')}`;
    await page.getByText(`Until ${hhmm}`).waitFor();

    await page.getByRole('button', { name: '\u221210m' }).click();
    await expectNotice(page, '-10m removed');
    const reduced = await currentSession();
    assert.equal(Date.parse(started.deadline) - Date.parse(reduced.deadline), 600_000);
    await page.getByTestId('time-left').filter({ hasText: /^(50:00|49:\d\d)$/ }).waitFor();

    await page.getByRole('button', { name: '+30m' }).click();
    await expectNotice(page, '+30m added');
    const extended = await currentSession();
    assert.equal(Date.parse(extended.deadline) - Date.parse(reduced.deadline), 1_800_000);

    await page.getByRole('button', { name: 'Stop Session' }).click();
    await expectNotice(page, 'Session stopped');
    await page.getByText('Nothing running').waitFor();
    assert.equal(await currentSession(), null);
  } finally {
    await context.close();
  }
});

test('a launch over the socket shows up on Now without a reload', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await page.getByText('Nothing running').waitFor();
    await waitFor(() => page.requests.some((r) => r.url.includes('/api/v1/events')), 'the event stream');
    const reply = await daemon.socketCall('launch', { id: 'blocks' });
    assert.ok(reply.result?.ok?.Approved, JSON.stringify(reply));
    await page.getByTestId('session-label').filter({ hasText: 'Blocks' }).waitFor();
    await daemon.socketCall('stop_current');
    await page.getByText('Nothing running').waitFor();
    // The event source kept its token out of the page's own address.
    assert.equal(new URL(page.url()).search, '');
  } finally {
    await context.close();
    if (await currentSession()) await daemon.rpc('stop_current');
  }
});

test('the time left counts down and changes colour on the page clock', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await daemon.rpc('launch', { id: 'paint' });
    const { deadline } = await currentSession();
    await page.clock.install({ time: Date.now() });
    await page.goto(daemon.url);
    const left = page.getByTestId('time-left');
    await left.filter({ hasText: /^(1:00:00|59:\d\d)$/ }).waitFor();
    const colour = () => left.evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour(), 'rgb(15, 23, 42)');
    // To 4:10 before the deadline: warning colour.
    await page.clock.fastForward(Date.parse(deadline) - 250_000 - (await page.evaluate(() => Date.now())));
    await left.filter({ hasText: /^4:(1\d|0\d)$/ }).waitFor();
    assert.equal(await colour(), 'rgb(217, 119, 6)');
    // Below a minute: error colour.
    await page.clock.fastForward(200_000);
    await left.filter({ hasText: /^0:[0-5]\d$/ }).waitFor();
    assert.equal(await colour(), 'rgb(220, 38, 38)');
    await page.clock.fastForward(120_000);
    await left.filter({ hasText: /^0:00$/ }).waitFor();
  } finally {
    await context.close();
    await daemon.rpc('stop_current');
  }
});

test('overrides, quota steps and earned time reach the daemon', async () => {
  const { context, page } = await openConsole(browser, daemon);
  const overrides = () => daemon.rpc('list_overrides', { date: today() });
  const entry = async (id) => (await daemon.rpc('list_entries')).find((e) => e.entry_id === id);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    const paint = card(page, 'paint');
    await paint.getByRole('button', { name: 'Disable Today' }).click();
    await expectNotice(page, 'Paint: disabled for today');
    await paint.getByTestId('status').filter({ hasText: 'Off today' }).waitFor();
    await paint.getByTestId('reasons').filter({ hasText: 'Disabled for today' }).waitFor();
    assert.equal(await paint.getByRole('button', { name: 'Disable Today' }).count(), 0);
    assert.equal(await paint.getByRole('button', { name: 'Launch' }).count(), 0);
    assert.deepEqual((await overrides()).map((o) => [o.subject, o.availability]), [['paint', false]]);
    assert.equal((await entry('paint')).enabled, false);

    await paint.getByRole('button', { name: 'Clear Override' }).click();
    await expectNotice(page, 'Paint: override cleared');
    await paint.getByRole('button', { name: 'Launch' }).waitFor();
    assert.deepEqual(await overrides(), []);
    assert.equal((await entry('paint')).enabled, true);

    // Quota +5m twice, then back down twice: the last step removes the
    // override, since it decides nothing any more.
    const quota = async () => (await overrides()).find((o) => o.subject === 'paint')?.quota_delta_seconds;
    await paint.getByRole('button', { name: '+5m' }).click();
    await expectNotice(page, 'Paint: quota +5m');
    await paint.getByTestId('quota').filter({ hasText: 'Quota +5m' }).waitFor();
    await paint.getByRole('button', { name: '+5m' }).click();
    await expectNotice(page, 'Paint: quota +10m');
    await paint.getByTestId('quota').filter({ hasText: 'Quota +10m' }).waitFor();
    assert.equal(await quota(), 600);
    await paint.getByRole('button', { name: '\u22125m' }).click();
    await expectNotice(page, 'Paint: quota +5m');
    await paint.getByTestId('quota').filter({ hasText: 'Quota +5m' }).waitFor();
    await paint.getByRole('button', { name: '\u22125m' }).click();
    await expectNotice(page, /^Paint: quota adjustment cleared$/);
    await paint.getByTestId('quota').filter({ hasText: 'Quota unchanged' }).waitFor();
    assert.deepEqual(await overrides(), []);

    // A group: enable for today, then clear.
    const games = card(page, 'group:games');
    await games.getByText('1 activity').waitFor();
    await games.getByRole('button', { name: 'Enable Today' }).click();
    await expectNotice(page, 'Games: enabled for today');
    await games.getByTestId('status').filter({ hasText: 'On today \u2605' }).waitFor();
    assert.deepEqual((await overrides()).map((o) => [o.subject, o.availability]), [['group:games', true]]);
    await games.getByRole('button', { name: 'Clear Override' }).click();
    await expectNotice(page, 'Games: override cleared');
    await waitFor(async () => (await overrides()).length === 0, 'the group override to go');

    // Earned time on an entry with tokens.
    const chess = card(page, 'chess');
    await chess.getByTestId('tokens').filter({ hasText: /^Earned 0 min/ }).waitFor();
    assert.ok(await chess.getByRole('button', { name: '\u22125m' }).first().isDisabled(),
              'nothing earned: cannot take away');
    await chess.getByTestId('tokens').locator('..').getByRole('button', { name: '+5m' }).click();
    await expectNotice(page, 'Chess: earned time +5m (now 5m)');
    assert.equal((await entry('chess')).tokens.balance.secs, 300);
    await chess.getByTestId('tokens').locator('..').getByRole('button', { name: '+5m' }).click();
    await expectNotice(page, 'Chess: earned time +5m (now 10m)');
    await chess.getByTestId('tokens').filter({ hasText: '(at the maximum)' }).waitFor();
    assert.ok(await chess.getByTestId('tokens').locator('..').getByRole('button', { name: '+5m' }).isDisabled());
    assert.equal((await entry('chess')).tokens.balance.secs, 600);

    // Search filters by label, ignoring case.
    await page.getByRole('textbox', { name: 'Search\u2026' }).fill('PAI');
    await waitFor(async () => (await page.getByTestId('entry-card').count()) === 1, 'one card');
    await page.getByRole('textbox', { name: 'Search\u2026' }).fill('nothing like this');
    await page.getByText('No activities found').waitFor();
  } finally {
    await context.close();
  }
});

test('a denied launch names the first reason and changes nothing', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    // Without the event stream the page keeps showing "Launch" after the
    // session below has started, so the daemon is the one that refuses.
    await page.route('**/api/v1/events*', (route) => route.abort());
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    const launch = card(page, 'paint').getByRole('button', { name: 'Launch' });
    await launch.waitFor();
    const reply = await daemon.socketCall('launch', { id: 'blocks' });
    assert.ok(reply.result?.ok?.Approved, JSON.stringify(reply));
    await launch.click();
    await page.getByTestId('notice').filter({ hasText: 'Cannot launch: Another session is running' })
      .waitFor();
    assert.ok(await page.getByTestId('notice').evaluate((e) => e.className.includes('Error')),
              'shown as an error');
    assert.equal((await currentSession()).label, 'Blocks');
  } finally {
    await context.close();
    if (await currentSession()) await daemon.rpc('stop_current');
  }
});

// Holds the calls of `method` (they reach the daemon, and so are answered,
// only once the returned release() is called).
async function holdAnswers(page, method) {
  let release;
  const released = new Promise((r) => { release = r; });
  let held = 0;
  await page.route('**/api/v1/rpc', async (route) => {
    if (!route.request().postData()?.includes(`"method":"${method}"`)) return route.continue();
    held += 1;
    await released;
    await route.continue();
  });
  return { release, held: () => held };
}

test('while an answer is held the buttons wait and the pressed one spins', async () => {
  const { context, page } = await openConsole(browser, daemon);
  const spinning = (button) => button.locator('[role="progressbar"]').count();
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    const paint = card(page, 'paint');
    const upsert = await holdAnswers(page, 'upsert_override');
    await paint.getByRole('button', { name: 'Disable Today' }).click();
    await waitFor(() => upsert.held() === 1, 'the call to be held');
    // Every button of the card, read at one moment.
    const allDisabled = (locator) => locator.evaluate((e) => {
      const buttons = [...e.querySelectorAll('button')];
      return buttons.length >= 3 && buttons.every((b) => b.disabled);
    });
    await waitFor(() => allDisabled(paint), 'every button of the card to wait');
    assert.equal(await spinning(paint.getByRole('button', { name: 'Disable Today' })), 1);
    assert.equal(await spinning(paint.getByRole('button', { name: 'Launch' })), 0);
    // Another card is not held up.
    assert.equal(await card(page, 'blocks').getByRole('button', { name: 'Launch' }).isDisabled(), false);
    upsert.release();
    await expectNotice(page, 'Paint: disabled for today');
    await paint.getByRole('button', { name: 'Clear Override' }).waitFor();
    assert.equal(await paint.getByRole('button', { name: 'Clear Override' }).isDisabled(), false);
    await paint.getByRole('button', { name: 'Clear Override' }).click();
    await expectNotice(page, 'Paint: override cleared');

    await daemon.rpc('launch', { id: 'paint' });
    await showScreen(page, 'Now');
    await page.getByTestId('session-label').filter({ hasText: 'Paint' }).waitFor();
    const extend = await holdAnswers(page, 'extend_current');
    await page.getByRole('button', { name: '+10m' }).click();
    await waitFor(() => extend.held() === 1, 'the call to be held');
    await waitFor(() => allDisabled(page.locator('main .MuiCard-root')), 'the five buttons to wait');
    assert.equal(await page.locator('main .MuiCard-root button').count(), 5);
    assert.equal(await spinning(page.getByRole('button', { name: 'Stop Session' })), 1);
    extend.release();
    await expectNotice(page, '+10m added');
    await waitFor(async () => !(await page.getByRole('button', { name: 'Stop Session' }).isDisabled()),
                  'the buttons back');
  } finally {
    await context.close();
    if (await currentSession()) await daemon.rpc('stop_current');
  }
});

test('a notice goes after about 3 s, and a screen closes its event source when left', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.addInitScript(() => {
      const Native = window.EventSource;
      window.eventSources = [];
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          window.eventSources.push(this);
        }
      };
    });
    const sources = () => page.evaluate(() => window.eventSources.map((s) => s.readyState));
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    await runClockUntil(page, async () => (await card(page, 'paint').getByRole('button', { name: 'Disable Today' })
      .count()) > 0, 'the Activities screen');
    const open = await sources();
    assert.equal(open.filter((s) => s !== 2).length, 1, `event sources ${open}`);

    await card(page, 'paint').getByRole('button', { name: 'Disable Today' }).click();
    const notice = page.getByTestId('notice');
    await runClockUntil(page, async () => (await notice.count()) > 0, 'the notice', { stepMs: 20 });
    await page.clock.runFor(2500);
    assert.equal(await notice.count(), 1, 'still shown after 2.5 s');
    await runClockUntil(page, async () => (await notice.count()) === 0, 'the notice to go',
                        { stepMs: 100, limitMs: 2000 });

    // Usage has no live refresh: the source is closed, and no other opens.
    await showScreen(page, 'Usage');
    await runClockUntil(page, async () => (await page.getByText('Screen Time').count()) > 0, 'Usage');
    await page.clock.runFor(6000);
    assert.ok((await sources()).every((s) => s === 2), `event sources ${await sources()}`);
  } finally {
    await context.close();
    await daemon.rpc('delete_override', { id: 'paint', date: today() });
  }
});
