// The console against the real daemon with labels a configuration may hold:
// markup, which must show as text, and long words, which must stay inside
// their cards; and the screens' answer to reads that fail.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Daemon, expectNotice, launchBrowser, openConsole, runClockFor, runClockUntil, showScreen,
         sleepEntry } from './harness.mjs';

const ENTRY_MARKUP = '<img src=x onerror=alert(1)><b data-kv="entry">Paint</b>';
const GROUP_MARKUP = '<script>window.kvRan = 1</script><i data-kv="group">Club</i><img src=y onerror=alert(2)>';
const LONG = 'Supercalifragilisticexpialidocious123456';
const LONG_GROUP = 'Extraordinarilyunreasonablylongcategory1';

let daemon;
let browser;

before(async () => {
  assert.equal(LONG.length, 40);
  daemon = await Daemon.start({
    config: (dir) => `[[groups]]
id = "club"
label = ${JSON.stringify(GROUP_MARKUP)}

[[groups]]
id = "wide"
label = ${JSON.stringify(LONG_GROUP)}

${sleepEntry(dir, 'paint', ENTRY_MARKUP, 'group = "club"')}
${sleepEntry(dir, 'long', LONG, 'group = "wide"')}
`,
  });
  const today = new Date().toISOString().slice(0, 10);  // both run in UTC
  daemon.addUsage([['paint', today, 1500], ['long', today, 1200]]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
});

const card = (page, subject) => page.locator(`[data-subject="${subject}"]`);

// Nothing that the labels hold became part of the page.
async function assertNoMarkup(page) {
  assert.equal(await page.locator('img[src="x"], img[src="y"], [data-kv], body script').count(), 0);
  assert.equal(await page.evaluate(() => window.kvRan), undefined);
  assert.deepEqual(page.dialogs, []);
}

test('labels with markup show as text on Activities, Usage and in notices', async () => {
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    const paint = card(page, 'paint');
    const club = card(page, 'group:club');
    await paint.getByTestId('label').waitFor();
    assert.equal(await paint.getByTestId('label').textContent(), ENTRY_MARKUP);
    assert.equal(await paint.getByTestId('group-chip').textContent(), GROUP_MARKUP);
    assert.equal(await club.getByTestId('label').textContent(), GROUP_MARKUP);

    await paint.getByRole('button', { name: 'Disable Today' }).click();
    await expectNotice(page, `${ENTRY_MARKUP}: disabled for today`);
    await club.getByRole('button', { name: 'Disable Today' }).click();
    await expectNotice(page, `${GROUP_MARKUP}: disabled for today`);
    await assertNoMarkup(page);

    await showScreen(page, 'Usage');
    await page.getByRole('button', { name: 'Today' }).click();
    await page.getByTestId('usage-label').filter({ hasText: 'Paint' }).waitFor();
    assert.deepEqual(await page.getByTestId('usage-label').allTextContents(), [ENTRY_MARKUP, LONG]);
    await assertNoMarkup(page);
  } finally {
    await context.close();
    for (const id of ['paint', 'group:club']) {
      await daemon.rpc('delete_override', { id, date: new Date().toISOString().slice(0, 10) });
    }
  }
});

// `inner` lies within `outer`, horizontally.
const within = (inner, outer) => inner.x >= outer.x - 0.5 && inner.x + inner.width <= outer.x + outer.width + 0.5;

// Where the text of an element is drawn, which may run out of the element.
const textBox = (locator) => locator.evaluate((e) => {
  const range = document.createRange();
  range.selectNodeContents(e);
  const { x, width } = range.getBoundingClientRect();
  return { x, width };
});

test('a long label without blanks stays inside its card at 390 px', async () => {
  const { context, page } = await openConsole(browser, daemon, { width: 390, height: 844 });
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Activities');
    const long = card(page, 'long');
    await long.getByTestId('label').filter({ hasText: LONG }).waitFor();
    const box = await long.boundingBox();
    const label = await textBox(long.getByTestId('label'));
    const status = await long.getByTestId('status').boundingBox();
    assert.ok(label.x + label.width <= status.x, `label ${JSON.stringify(label)}, chip ${JSON.stringify(status)}`);
    assert.ok(within(status, box), 'the status chip inside the card');
    assert.ok(within(await long.getByTestId('group-chip').boundingBox(), box), 'the category chip inside the card');
    const wide = card(page, 'group:wide');
    const wideLabel = await textBox(wide.getByTestId('label'));
    assert.ok(wideLabel.x + wideLabel.width <= (await wide.getByTestId('status').boundingBox()).x,
              'the category label left of its chip');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');

    await long.getByRole('button', { name: 'Disable Today' }).click();
    await expectNotice(page, `${LONG}: disabled for today`);
    const notice = await page.getByTestId('notice').boundingBox();
    assert.ok(notice.x >= 0 && notice.x + notice.width <= 390, `notice ${JSON.stringify(notice)}`);

    await showScreen(page, 'Usage');
    await page.getByRole('button', { name: 'Today' }).click();
    const row = page.getByTestId('usage-entry').filter({ hasText: LONG });
    await row.waitFor();
    const rowBox = await row.boundingBox();
    const name = await textBox(row.getByTestId('usage-label'));
    const duration = await row.getByTestId('usage-duration').boundingBox();
    assert.ok(name.x + name.width <= duration.x, `label ${JSON.stringify(name)}, duration ${JSON.stringify(duration)}`);
    assert.ok(within(duration, rowBox), 'the duration inside the card');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');
  } finally {
    await context.close();
    await daemon.rpc('delete_override', { id: 'long', date: new Date().toISOString().slice(0, 10) });
  }
});

test('a failed read shows its error and never an empty result under it', async () => {
  // No token: every read is refused (once: a refusal is not retried).
  const { context, page } = await openConsole(browser, daemon, { token: null });
  const refused = page.getByText('Error: Valid Bearer token required');
  try {
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(daemon.url);
    const screens = [
      ['Now', ['Nothing running']],
      ['Activities', ['No activities found', 'Categories']],
      ['Usage', ['No usage recorded for this period', 'Total']],
      ['Admin', ['Volume control not available on this device',
                 'Brightness control not available on this device']],
      ['Windows', ['No windows reported']],
    ];
    for (const [screen, empty] of screens) {
      await showScreen(page, screen);
      const errors = screen === 'Windows' ? page.getByRole('alert').filter({ hasText: 'Valid Bearer token required' })
        : refused;
      await runClockUntil(page, async () => (await errors.count()) > 0, `the error on ${screen}`);
      // Should a read be retried after all, its retries (about 7 s) are over.
      await runClockFor(page, 15000);
      for (const text of empty) {
        assert.equal(await page.getByText(text, { exact: true }).count(), 0, `"${text}" on ${screen}`);
      }
    }
  } finally {
    await context.close();
  }
});
