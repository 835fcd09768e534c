// The console's shared formatting, imported unbuilt from its sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as f from '../../kelvarin-http/console/src/format.mjs';

const MINUS = '\u2212';

test('duration text: whole hours, minutes rounded', () => {
  const cases = [
    [-5, '0 min'], [0, '0 min'], [29, '0m'], [30, '1m'], [59, '1m'], [300, '5m'],
    [3599, '60m'], [3600, '1h'], [3629, '1h'], [3630, '1h 1m'], [3900, '1h 5m'],
    [7199, '1h 60m'], [7200, '2h'], [90061, '25h 1m'],
  ];
  for (const [seconds, text] of cases) assert.equal(f.formatDuration(seconds), text, `${seconds} s`);
});

test('durations from the API count secs and nanos; absent is 0', () => {
  assert.equal(f.durationSeconds({ secs: 90, nanos: 500000000 }), 90.5);
  assert.equal(f.durationSeconds({ secs: 3600, nanos: 0 }), 3600);
  assert.equal(f.durationSeconds(null), 0);
  assert.equal(f.durationSeconds(undefined), 0);
  assert.equal(f.formatDuration(f.durationSeconds({ secs: 3599, nanos: 999999999 })), '60m');
});

test('time left and its colour', () => {
  const cases = [
    [3725, '1:02:05', 'text.primary'],
    [3600, '1:00:00', 'text.primary'],
    [3599, '59:59', 'text.primary'],
    [300, '5:00', 'text.primary'],
    [299, '4:59', 'warning.main'],
    [65, '1:05', 'warning.main'],
    [60, '1:00', 'warning.main'],
    [59, '0:59', 'error.main'],
    [0, '0:00', 'error.main'],
    [null, '\u221e', 'text.disabled'],
  ];
  for (const [seconds, text, colour] of cases) {
    assert.equal(f.formatTimeLeft(seconds), text, `${seconds} s`);
    assert.equal(f.timeLeftColour(seconds), colour, `${seconds} s`);
  }
});

test('seconds left count down to the deadline and stop at 0', () => {
  const deadline = '2026-03-14T08:00:00+01:00';
  const at = Date.parse('2026-03-14T06:58:55Z');
  assert.equal(f.secondsLeft(deadline, at), 65);
  assert.equal(f.secondsLeft(deadline, at + 64_500), 0);  // 0.5 s left shows 0:00
  assert.equal(f.secondsLeft(deadline, at + 3_600_000), 0);
  assert.equal(f.secondsLeft(null, at), null);
});

test('state dot colours', () => {
  const cases = [['running', 'success.main'], ['warned', 'warning.main'],
    ['expiring', 'error.main'], ['launching', 'primary.main'], ['ended', 'text.disabled']];
  for (const [state, colour] of cases) assert.equal(f.stateColour(state), colour, state);
});

test('every reason text', () => {
  const cases = [
    [{ code: 'outside_time_window' }, 'Outside allowed hours'],
    [{ code: 'quota_exhausted' }, 'Daily time limit reached'],
    [{ code: 'cooldown_active' }, 'Cooling down'],
    [{ code: 'session_active' }, 'Another session is running'],
    [{ code: 'unsupported_kind' }, 'Not supported on this device'],
    [{ code: 'not_ready' }, 'Still starting up'],
    [{ code: 'disabled', reason: 'Entry not found' }, 'Entry not found'],
    [{ code: 'disabled' }, 'Disabled'],
    [{ code: 'disabled', reason: null }, 'Disabled'],
    [{ code: 'internet_unavailable' }, 'No internet connection'],
    [{ code: 'manually_disabled' }, 'Disabled for today'],
    [{ code: 'required_input_unavailable', devices: ['gamepad', 'touchscreen'] },
      'Requires: gamepad, touchscreen'],
    [{ code: 'required_input_unavailable', devices: [] }, 'Requires an input device'],
    [{ code: 'tokens_insufficient' }, 'Not enough time earned yet'],
    [{ code: 'group_restricted', label: 'Games', reason: { code: 'quota_exhausted' } },
      'Games: Daily time limit reached'],
    [{ code: 'group_restricted', label: 'A',
       reason: { code: 'group_restricted', label: 'B', reason: { code: 'disabled' } } },
      'A: B: Disabled'],
  ];
  for (const [reason, text] of cases) assert.equal(f.reasonText(reason), text, JSON.stringify(reason));
});

test('session extension notices use the plain signed minutes', () => {
  assert.equal(f.extendNotice(-1800), '-30m removed');
  assert.equal(f.extendNotice(-600), '-10m removed');
  assert.equal(f.extendNotice(600), '+10m added');
  assert.equal(f.extendNotice(1800), '+30m added');
});

test('quota steps: the request and the notice', () => {
  const date = '2026-03-14';
  const cases = [
    // No override: 0 -> 300 -> 600.
    [undefined, 300, 'upsert_override', null, 300, 'Paint: quota +5m'],
    [{ availability: null, quota_delta_seconds: 300 }, 300, 'upsert_override', null, 600,
      'Paint: quota +10m'],
    [undefined, -300, 'upsert_override', null, -300, `Paint: quota ${MINUS}5m`],
    [{ availability: false, quota_delta_seconds: -3600 }, -300, 'upsert_override', false, -3900,
      `Paint: quota ${MINUS}1h 5m`],
    // Back to 0 with an availability decision keeps the decision.
    [{ availability: true, quota_delta_seconds: 300 }, -300, 'upsert_override', true, null,
      'Paint: quota adjustment cleared'],
  ];
  for (const [override, step, method, availability, delta, notice] of cases) {
    const call = f.quotaStep(override, 'paint', 'Paint', date, step);
    assert.deepEqual(call, {
      method,
      params: { id: 'paint', date, availability, quota_delta_seconds: delta },
      notice,
    }, JSON.stringify([override, step]));
  }
  // Back to 0 without one: nothing is left of the override, it is deleted.
  assert.deepEqual(
    f.quotaStep({ availability: null, quota_delta_seconds: -300 }, 'group:games', 'Games', date, 300),
    { method: 'delete_override', params: { id: 'group:games', date },
      notice: 'Games: quota adjustment cleared' });
});

test('quota row text and whether an override exists', () => {
  assert.equal(f.quotaText(0), 'Quota unchanged');
  assert.equal(f.quotaText(null), 'Quota unchanged');
  assert.equal(f.quotaText(600), 'Quota +10m');
  assert.equal(f.quotaText(-5400), `Quota ${MINUS}1h 30m`);
  const exists = [
    [undefined, false], [{ availability: null, quota_delta_seconds: null }, false],
    [{ availability: null, quota_delta_seconds: 0 }, false],
    [{ availability: false, quota_delta_seconds: null }, true],
    [{ availability: true, quota_delta_seconds: null }, true],
    [{ availability: null, quota_delta_seconds: -300 }, true],
  ];
  for (const [o, want] of exists) assert.equal(f.overrideExists(o), want, JSON.stringify(o));
});

test('entry status chip', () => {
  const cases = [
    [{ enabled: true }, { availability: false }, 'Off today'],
    [{ enabled: false }, { availability: true }, 'On today \u2605'],
    [{ enabled: true }, undefined, 'Available'],
    [{ enabled: true }, { availability: null, quota_delta_seconds: 300 }, 'Available'],
    [{ enabled: false }, undefined, 'Unavailable'],
  ];
  for (const [entry, override, label] of cases) {
    assert.equal(f.entryStatus(entry, override).label, label, JSON.stringify([entry, override]));
  }
});

test('tokens row and notice', () => {
  const d = (secs) => ({ secs, nanos: 0 });
  assert.deepEqual(
    f.tokensRow({ balance: d(600), minimum: d(1800), max_balance: d(3600), unlocked: false }),
    { text: 'Earned 10m \u2014 needs 30m to unlock', canReduce: true, canAdd: true });
  assert.deepEqual(
    f.tokensRow({ balance: d(3600), minimum: d(0), max_balance: d(3600), unlocked: true }),
    { text: 'Earned 1h (at the maximum)', canReduce: true, canAdd: false });
  assert.deepEqual(
    f.tokensRow({ balance: d(0), minimum: d(0), max_balance: null, unlocked: false }),
    { text: 'Earned 0 min', canReduce: false, canAdd: true });
  assert.equal(f.tokenNotice('Paint', 300, d(900)), 'Paint: earned time +5m (now 15m)');
  assert.equal(f.tokenNotice('Paint', -300, d(0)), `Paint: earned time ${MINUS}5m (now 0 min)`);
});

test('group cards: member count and usage line', () => {
  assert.equal(f.activityCount(1), '1 activity');
  assert.equal(f.activityCount(0), '0 activities');
  assert.equal(f.activityCount(3), '3 activities');
  assert.deepEqual(f.groupUsage({ used_today: { secs: 1800, nanos: 0 }, daily_quota: { secs: 3600, nanos: 0 } }),
    { text: '30m of 1h used today', percent: 50 });
  assert.deepEqual(f.groupUsage({ used_today: { secs: 5400, nanos: 0 }, daily_quota: { secs: 3600, nanos: 0 } }),
    { text: '1h 30m of 1h used today', percent: 100 });
  assert.deepEqual(f.groupUsage({ used_today: { secs: 600, nanos: 0 }, daily_quota: null }),
    { text: '10m used today (no daily limit)', percent: null });
});

test('usage totals per entry (largest first), per date (oldest first) and overall', () => {
  const rows = [
    { entry_id: 'a', label: 'Paint', date: '2026-03-14', duration_seconds: 600 },
    { entry_id: 'b', label: 'Chess', date: '2026-03-12', duration_seconds: 1200 },
    { entry_id: 'a', label: 'Paint', date: '2026-03-12', duration_seconds: 900 },
    { entry_id: 'c', label: 'Blocks', date: '2026-03-13', duration_seconds: 60 },
  ];
  assert.deepEqual(f.usageTotals(rows), {
    total: 2760,
    entries: [
      { entry_id: 'a', label: 'Paint', seconds: 1500 },
      { entry_id: 'b', label: 'Chess', seconds: 1200 },
      { entry_id: 'c', label: 'Blocks', seconds: 60 },
    ],
    dates: [
      { date: '2026-03-12', seconds: 2100 },
      { date: '2026-03-13', seconds: 60 },
      { date: '2026-03-14', seconds: 600 },
    ],
  });
  assert.deepEqual(f.usageTotals([]), { total: 0, entries: [], dates: [] });
});

test('local dates and usage periods', () => {
  const now = new Date(2026, 2, 2, 0, 30);  // 2 March, just after midnight
  assert.equal(f.localDate(now), '2026-03-02');
  assert.deepEqual(f.usagePeriod('today', now), { from: '2026-03-02', to: '2026-03-02' });
  assert.deepEqual(f.usagePeriod('7d', now), { from: '2026-02-24', to: '2026-03-02' });
  assert.deepEqual(f.usagePeriod('30d', now), { from: '2026-02-01', to: '2026-03-02' });
  assert.equal(f.localClock(new Date(2026, 2, 2, 7, 5).toISOString()), '07:05');
  assert.equal(f.weekdayName('2026-03-14', 'en-US'), 'Sat');
});

test('window titles and captions', () => {
  const cases = [
    [{ id: 7, name: 'Paint', app_id: 'org.paint', window_class: null, pid: 42 },
      'Paint', 'app_id=org.paint \u00b7 pid=42 \u00b7 id=7'],
    [{ id: 8, name: null, app_id: null, window_class: 'Chess', pid: null },
      'Chess', 'class=Chess \u00b7 id=8'],
    [{ id: 9, name: '', app_id: 'foot', window_class: 'X', pid: 3 },
      'foot', 'app_id=foot \u00b7 pid=3 \u00b7 id=9'],
    [{ id: 10, name: null, app_id: null, window_class: null, pid: null }, 'Window 10', 'id=10'],
  ];
  for (const [w, title, caption] of cases) {
    assert.equal(f.windowTitle(w), title, JSON.stringify(w));
    assert.equal(f.windowCaption(w), caption, JSON.stringify(w));
  }
});
