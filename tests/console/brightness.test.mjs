// The Brightness card against the real daemon and the real brightnessctl:
// the daemon runs in a private mount namespace where tmpfs covers /sys/class
// and /sys/bus, with a fake backlight and light sensor linked in from a
// temporary directory, so the host's /sys is never touched.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { accessSync, chmodSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Daemon, launchBrowser, openConsole, showScreen, waitFor } from './harness.mjs';

function missingTool() {
  for (const tool of ['/usr/bin/brightnessctl', '/usr/bin/unshare']) {
    try {
      accessSync(tool, constants.X_OK);
    } catch {
      return tool;
    }
  }
  return null;
}

const missing = missingTool();
const skipReason = process.getuid?.() !== 0 ? 'needs root to mount over /sys in a mount namespace'
  : missing ? `${missing} is not installed` : null;

let fake;
let daemon;
let browser;

const panelFile = (name) => join(fake, 'panel', name);
const panelRaw = () => readFileSync(panelFile('brightness'), 'utf8').trim();

before(async () => {
  if (skipReason) return;
  fake = mkdtempSync(join(tmpdir(), 'kv-backlight-'));
  // A panel of 0..1000 at 15 %, and a sensor in daylight: the automatic
  // curve asks for 100 %, which the configured ceiling of 90 % caps.
  mkdirSync(join(fake, 'panel'));
  writeFileSync(panelFile('max_brightness'), '1000\n');
  writeFileSync(panelFile('brightness'), '150\n');
  mkdirSync(join(fake, 'als0'));
  writeFileSync(join(fake, 'als0', 'name'), 'als\n');
  writeFileSync(join(fake, 'als0', 'in_illuminance_raw'), '100000\n');
  const wrapper = join(fake, 'fake-sysfs');
  writeFileSync(wrapper, `#!/bin/sh
set -e
mount -t tmpfs kelvarin-test /sys/class
mount -t tmpfs kelvarin-test /sys/bus
mkdir -p /sys/class/backlight /sys/bus/iio/devices
ln -s '${join(fake, 'panel')}' /sys/class/backlight/panel
ln -s '${join(fake, 'als0')}' /sys/bus/iio/devices/iio:device0
exec "$@"
`);
  chmodSync(wrapper, 0o755);
  daemon = await Daemon.start({
    launcher: ['/usr/bin/unshare', '--mount', '--propagation', 'private', wrapper],
    config: () => '[service.brightness]\nmin_brightness = 10\nmax_brightness = 90\nallow_change = true\n\n' +
      '[service.brightness.auto]\nenabled = false\n',
  });
  await waitFor(() => daemon.out.includes('Brightness controller initialized device=panel ' +
                                         'max_brightness=1000 backend=brightnessctl'),
                `the fake backlight to be found; output:\n${daemon.out}`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await daemon?.stop();
  if (fake) rmSync(fake, { recursive: true, force: true });
});

test('Brightness: the keyboard moves the backlight, the switch turns automatic brightness on and off',
     async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const { context, page } = await openConsole(browser, daemon);
  try {
    await page.goto(daemon.url);
    await showScreen(page, 'Admin');
    const card = page.locator('.MuiCard-root').filter({ has: page.getByText('Brightness', { exact: true }) });
    const slider = card.getByRole('slider', { name: 'Brightness' });
    const automatic = card.getByLabel('Automatic brightness');
    // The daemon's view and the panel's file, together.
    // The fake panel is a plain file, which brightnessctl truncates before it writes the
    // new level: a read in between finds it empty (a sysfs attribute never is). That one
    // answer means "not yet"; any other error fails the test.
    const daemonAt = async (percent, autoEnabled) => {
      let b;
      try {
        b = await daemon.rpc('get_brightness');
      } catch (error) {
        if (String(error.message).includes('cannot parse integer from empty string')) return false;
        throw error;
      }
      return b.percent === percent && b.auto_enabled === autoEnabled &&
        panelRaw() === String(percent * 10);
    };
    const press = async (key, percent) => {
      await waitFor(async () => !(await slider.isDisabled()), 'the slider to be usable');
      await slider.focus();
      await page.keyboard.press(key);
      await card.getByText(`${percent}%`, { exact: true }).waitFor();
      await waitFor(() => daemonAt(percent, false), `the daemon and the panel at ${percent} %`);
      assert.equal(await slider.getAttribute('aria-valuenow'), String(percent));
    };

    // 150 of 1000; the slider spans the configured limits.
    await card.getByText('15%', { exact: true }).waitFor();
    await card.getByText('Backend: brightnessctl').waitFor();
    assert.deepEqual([await slider.getAttribute('aria-valuemin'), await slider.getAttribute('aria-valuemax'),
                      await slider.getAttribute('aria-valuenow')], ['10', '90', '15']);
    const before = await daemon.rpc('get_brightness');
    assert.deepEqual([before.percent, before.available, before.backend, before.device, before.auto_available,
                      before.auto_enabled], [15, true, 'brightnessctl', 'panel', true, false]);
    assert.equal(await automatic.isChecked(), false);

    await press('ArrowRight', 16);
    await press('Home', 10);

    // Automatic brightness reads the sensor at once: daylight, capped at 90 %.
    await automatic.click();
    await waitFor(() => daemonAt(90, true), 'automatic brightness to set the panel to 90 %');
    await card.getByText('90%', { exact: true }).waitFor();
    await waitFor(() => automatic.isChecked(), 'the switch to show automatic brightness on');
    assert.equal(await slider.getAttribute('aria-valuenow'), '90');

    // Off again: the level stays where the sensor put it.
    await automatic.click();
    await waitFor(async () => (await daemon.rpc('get_brightness')).auto_enabled === false,
                  'automatic brightness to be off');
    await waitFor(async () => !(await automatic.isChecked()), 'the switch to show automatic brightness off');
    assert.ok(await daemonAt(90, false));
    await card.getByText('90%', { exact: true }).waitFor();
  } finally {
    await context.close();
  }
});
