// The console's texts and numbers, shared by its screens. Plain functions
// without the browser or React, so that Node runs them unbuilt in tests.

const MINUS = '\u2212';

// A duration from the API ({"secs", "nanos"}) in seconds; absent is 0.
export function durationSeconds(duration) {
  if (!duration) return 0;
  return (duration.secs ?? 0) + (duration.nanos ?? 0) / 1e9;
}

// "1h 5m", "2h", "45m", or "0 min" for nothing. Minutes are rounded to the
// nearest whole minute; hours are not (7199 s is "1h 60m").
export function formatDuration(seconds) {
  if (!(seconds > 0)) return '0 min';
  const h = Math.floor(seconds / 3600);
  const m = Math.round((seconds - h * 3600) / 60);
  if (h > 0 && m > 0) return `${h}h ${m}m`;
  if (h > 0) return `${h}h`;
  return `${m}m`;
}

// Seconds left until `deadline` (an RFC 3339 text) at `nowMs`, never below
// 0; null without a deadline.
export function secondsLeft(deadline, nowMs) {
  if (deadline == null) return null;
  return Math.max(0, Math.floor((Date.parse(deadline) - nowMs) / 1000));
}

const two = (n) => String(n).padStart(2, '0');

// "1:02:05" from an hour up, "4:59" below, "0:00" for nothing, "∞" for no
// deadline (null).
export function formatTimeLeft(seconds) {
  if (seconds == null) return '\u221e';
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}:${two(m)}:${two(s % 60)}`;
  return `${m}:${two(s % 60)}`;
}

// The theme colour of the time left: error below a minute, warning below
// five, the normal text colour otherwise, disabled without a deadline.
export function timeLeftColour(seconds) {
  if (seconds == null) return 'text.disabled';
  if (seconds < 60) return 'error.main';
  if (seconds < 300) return 'warning.main';
  return 'text.primary';
}

// The colour of the session's state dot.
export function stateColour(state) {
  switch (state) {
    case 'running': return 'success.main';
    case 'warned': return 'warning.main';
    case 'expiring': return 'error.main';
    case 'launching': return 'primary.main';
    default: return 'text.disabled';
  }
}

// "HH:MM" of a timestamp in the browser's local time.
export function localClock(timestamp) {
  const d = new Date(timestamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// A local date as "YYYY-MM-DD".
export function localDate(date) {
  return `${String(date.getFullYear()).padStart(4, '0')}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// The local date `days` before `date`.
export function daysBefore(date, days) {
  const d = new Date(date.getFullYear(), date.getMonth(), date.getDate(), 12);
  d.setDate(d.getDate() - days);
  return d;
}

// The usage period of a choice ("today", "7d", "30d"): {from, to}.
export function usagePeriod(choice, now) {
  const back = { today: 0, '7d': 6, '30d': 29 }[choice] ?? 6;
  return { from: localDate(daysBefore(now, back)), to: localDate(now) };
}

const REASONS = {
  outside_time_window: 'Outside allowed hours',
  quota_exhausted: 'Daily time limit reached',
  cooldown_active: 'Cooling down',
  session_active: 'Another session is running',
  unsupported_kind: 'Not supported on this device',
  not_ready: 'Still starting up',
  internet_unavailable: 'No internet connection',
  manually_disabled: 'Disabled for today',
  tokens_insufficient: 'Not enough time earned yet',
};

// The text of a reason why an entry may not start.
export function reasonText(reason) {
  if (!reason) return '';
  switch (reason.code) {
    case 'disabled':
      return reason.reason || 'Disabled';
    case 'required_input_unavailable':
      return reason.devices && reason.devices.length > 0
        ? `Requires: ${reason.devices.join(', ')}`
        : 'Requires an input device';
    case 'group_restricted':
      return `${reason.label}: ${reasonText(reason.reason)}`;
    default:
      return REASONS[reason.code] ?? String(reason.code);
  }
}

// The notice after `extend_current` with `seconds`.
export function extendNotice(seconds) {
  const minutes = seconds / 60;
  return seconds > 0 ? `+${minutes}m added` : `${minutes}m removed`;
}

// A signed duration: "+5m", "−10m" (with the minus sign).
export function signedDuration(seconds) {
  return `${seconds < 0 ? MINUS : '+'}${formatDuration(Math.abs(seconds))}`;
}

// Whether today's override of a card exists.
export function overrideExists(override) {
  if (!override) return false;
  return override.availability === true || override.availability === false ||
    (override.quota_delta_seconds ?? 0) !== 0;
}

// The quota row's text.
export function quotaText(delta) {
  if (!delta) return 'Quota unchanged';
  return `Quota ${signedDuration(delta)}`;
}

// The request that steps the quota adjustment of `subject` by `step`
// seconds, and the success notice. Back to 0 without an availability
// decision, there is nothing left of the override: it is deleted, since the
// daemon refuses an override that decides nothing.
export function quotaStep(override, subject, label, date, step) {
  const value = (override?.quota_delta_seconds ?? 0) + step;
  const availability = override?.availability ?? null;
  if (value === 0 && availability === null) {
    return {
      method: 'delete_override',
      params: { id: subject, date },
      notice: `${label}: quota adjustment cleared`,
    };
  }
  return {
    method: 'upsert_override',
    params: { id: subject, date, availability, quota_delta_seconds: value === 0 ? null : value },
    notice: value === 0 ? `${label}: quota adjustment cleared` : `${label}: quota ${signedDuration(value)}`,
  };
}

// The notice after `adjust_tokens` by `delta` seconds that left `balance`.
export function tokenNotice(label, delta, balance) {
  return `${label}: earned time ${signedDuration(delta)} (now ${formatDuration(durationSeconds(balance))})`;
}

// The tokens row's text and which of its buttons may be used.
export function tokensRow(tokens) {
  const balance = durationSeconds(tokens.balance);
  const minimum = durationSeconds(tokens.minimum);
  const max = tokens.max_balance == null ? null : durationSeconds(tokens.max_balance);
  let text = `Earned ${formatDuration(balance)}`;
  if (!tokens.unlocked && minimum > 0) text += ` \u2014 needs ${formatDuration(minimum)} to unlock`;
  const atMax = max != null && balance >= max;
  if (atMax) text += ' (at the maximum)';
  return { text, canReduce: balance > 0, canAdd: !atMax };
}

// The status chip of an entry card: {label, colour}.
export function entryStatus(entry, override) {
  if (override?.availability === false) return { label: 'Off today', colour: 'default' };
  if (override?.availability === true) return { label: 'On today \u2605', colour: 'primary' };
  if (entry.enabled) return { label: 'Available', colour: 'success' };
  return { label: 'Unavailable', colour: 'default' };
}

// "1 activity", "3 activities".
export function activityCount(n) {
  return `${n} ${n === 1 ? 'activity' : 'activities'}`;
}

// The usage line of a group card and its bar (null without a daily quota).
export function groupUsage(group) {
  const used = durationSeconds(group.used_today);
  const quota = durationSeconds(group.daily_quota);
  if (quota > 0) {
    return {
      text: `${formatDuration(used)} of ${formatDuration(quota)} used today`,
      percent: Math.min(100, (used / quota) * 100),
    };
  }
  return { text: `${formatDuration(used)} used today (no daily limit)`, percent: null };
}

// Usage rows summed: per entry (by total, largest first), per date (oldest
// first) and overall.
export function usageTotals(rows) {
  const byEntry = new Map();
  const byDate = new Map();
  let total = 0;
  for (const row of rows) {
    const seconds = row.duration_seconds ?? 0;
    total += seconds;
    const e = byEntry.get(row.entry_id) ?? { entry_id: row.entry_id, label: row.label, seconds: 0 };
    e.seconds += seconds;
    byEntry.set(row.entry_id, e);
    byDate.set(row.date, (byDate.get(row.date) ?? 0) + seconds);
  }
  return {
    total,
    entries: [...byEntry.values()].sort((a, b) => b.seconds - a.seconds),
    dates: [...byDate].map(([date, seconds]) => ({ date, seconds }))
      .sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0)),
  };
}

// The short weekday name of a "YYYY-MM-DD" date in `locale`, taken at noon.
export function weekdayName(date, locale) {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d, 12).toLocaleDateString(locale, { weekday: 'short' });
}

// A window card's title and caption.
export function windowTitle(w) {
  return w.name || w.app_id || w.window_class || `Window ${w.id}`;
}

export function windowCaption(w) {
  const parts = [];
  if (w.app_id) parts.push(`app_id=${w.app_id}`);
  else if (w.window_class) parts.push(`class=${w.window_class}`);
  if (w.pid != null) parts.push(`pid=${w.pid}`);
  parts.push(`id=${w.id}`);
  return parts.join(' \u00b7 ');
}
