// "Activities": launch entries, set today's overrides and earned time, for
// entries and for their groups.
import { useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import Chip from '@mui/material/Chip';
import CircularProgress from '@mui/material/CircularProgress';
import InputAdornment from '@mui/material/InputAdornment';
import LinearProgress from '@mui/material/LinearProgress';
import Stack from '@mui/material/Stack';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import Search from '@mui/icons-material/Search';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { rpc } from '../api.js';
import { useLiveRefresh } from '../live.js';
import { useNotice } from '../notice.jsx';
import {
  activityCount, durationSeconds, entryStatus, formatDuration, groupUsage, localDate,
  overrideExists, quotaStep, quotaText, reasonText, tokenNotice, tokensRow,
} from '../format.mjs';

const STEP = 300;

// A button that shows a spinner while its own action runs.
function ActionButton({ busy, pressed, disabled, children, ...props }) {
  return (
    <Button size="small" disabled={Boolean(busy) || disabled}
            startIcon={busy === pressed && pressed ? <CircularProgress size={16} color="inherit" /> : undefined}
            {...props}>
      {children}
    </Button>
  );
}

function TokensRow({ tokens, busy, act }) {
  const row = tokensRow(tokens);
  return (
    <Stack direction="row" spacing={1} alignItems="center" sx={{ mt: 1 }}>
      <Typography variant="body2" sx={{ flex: 1 }} data-testid="tokens">{row.text}</Typography>
      <ActionButton busy={busy} pressed="tokens-" disabled={!row.canReduce}
                    onClick={() => act('tokens-')}>{'\u22125m'}</ActionButton>
      <ActionButton busy={busy} pressed="tokens+" disabled={!row.canAdd}
                    onClick={() => act('tokens+')}>+5m</ActionButton>
    </Stack>
  );
}

// One card, of an entry or of a group (`group` set).
function SubjectCard({ item, group, override, groupLabel, busy, act }) {
  const exists = overrideExists(override);
  const status = entryStatus(item, override);
  const maxRun = durationSeconds(item.max_run_if_started_now);
  const delta = override?.quota_delta_seconds ?? 0;
  const usage = group ? groupUsage(item) : null;
  const dimmed = !item.enabled && override?.availability !== true;
  return (
    <Card sx={{ mb: 2, opacity: dimmed ? 0.75 : 1 }} data-testid={group ? 'group-card' : 'entry-card'}
          data-subject={group ? `group:${item.group_id}` : item.entry_id}>
      <CardContent>
        <Stack direction="row" spacing={1} alignItems="flex-start">
          <Box sx={{ flex: 1, minWidth: 0 }}>
            <Typography sx={{ fontWeight: 700 }} data-testid="label">{item.label}</Typography>
            <Stack direction="row" spacing={1} alignItems="center" sx={{ minWidth: 0 }}>
              <Typography variant="caption" color="text.secondary" sx={{ flexShrink: 0 }}>
                {group ? activityCount(item.member_ids?.length ?? 0) : item.kind_tag}
              </Typography>
              {!group && item.group && (
                <Chip size="small" variant="outlined" label={groupLabel ?? item.group}
                      sx={{ minWidth: 0 }} data-testid="group-chip" />
              )}
            </Stack>
          </Box>
          <Chip size="small" color={status.colour} label={status.label} data-testid="status"
                sx={{ flexShrink: 0 }} />
        </Stack>
        {!item.enabled && item.reasons?.length > 0 && (
          <Typography variant="body2" color="text.secondary" sx={{ mt: 1 }} data-testid="reasons">
            {item.reasons.map(reasonText).join(' \u00b7 ')}
          </Typography>
        )}
        {item.enabled && maxRun > 0 && (
          <Typography variant="body2" sx={{ mt: 1 }}>
            {group ? `Up to ${formatDuration(maxRun)} per session` : `Up to ${formatDuration(maxRun)}`}
          </Typography>
        )}
        {usage && (
          <Box sx={{ mt: 1 }}>
            <Typography variant="body2" data-testid="usage">{usage.text}</Typography>
            {usage.percent !== null && (
              <LinearProgress variant="determinate" value={usage.percent} sx={{ mt: 0.5 }} />
            )}
          </Box>
        )}
        {item.tokens && <TokensRow tokens={item.tokens} busy={busy} act={act} />}
        <Stack direction="row" spacing={1} alignItems="center" sx={{ mt: 1 }}>
          <Typography variant="body2" sx={{ flex: 1 }} data-testid="quota">{quotaText(delta)}</Typography>
          <ActionButton busy={busy} pressed="quota-" onClick={() => act('quota-')}>{'\u22125m'}</ActionButton>
          <ActionButton busy={busy} pressed="quota+" onClick={() => act('quota+')}>+5m</ActionButton>
        </Stack>
        <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
          {exists && (
            <ActionButton busy={busy} pressed="clear" variant="outlined" onClick={() => act('clear')}>
              Clear Override
            </ActionButton>
          )}
          {!exists && group && (
            <>
              <ActionButton busy={busy} pressed="enable" variant="outlined" onClick={() => act('enable')}>
                Enable Today
              </ActionButton>
              <ActionButton busy={busy} pressed="disable" variant="outlined" color="warning"
                            onClick={() => act('disable')}>
                Disable Today
              </ActionButton>
            </>
          )}
          {!exists && !group && (
            <>
              <ActionButton busy={busy} pressed="disable" variant="outlined" onClick={() => act('disable')}>
                Disable Today
              </ActionButton>
              {!item.enabled && (
                <ActionButton busy={busy} pressed="enable" variant="outlined" onClick={() => act('enable')}>
                  Enable Today
                </ActionButton>
              )}
            </>
          )}
          {!group && item.enabled && (
            <ActionButton busy={busy} pressed="launch" variant="contained" onClick={() => act('launch')}>
              Launch
            </ActionButton>
          )}
        </Stack>
      </CardContent>
    </Card>
  );
}

export function Activities() {
  useLiveRefresh();
  const notice = useNotice();
  const queryClient = useQueryClient();
  const today = localDate(new Date());
  const entries = useQuery({ queryKey: ['entries'], queryFn: () => rpc('list_entries') });
  const groups = useQuery({ queryKey: ['groups'], queryFn: () => rpc('list_groups') });
  const overrides = useQuery({
    queryKey: ['overrides', today], queryFn: () => rpc('list_overrides', { date: today }),
  });
  const [search, setSearch] = useState('');
  const [busy, setBusy] = useState({});

  const overrideOf = (subject) => overrides.data?.find((o) => o.subject === subject);
  const refetch = () => {
    for (const key of [['entries'], ['groups'], ['overrides']]) {
      queryClient.invalidateQueries({ queryKey: key });
    }
  };

  // Runs `kind` on a card; `step` does the call and returns the success
  // notice, or null when it showed its own.
  const run = async (subject, kind, step) => {
    setBusy((b) => ({ ...b, [subject]: kind }));
    try {
      const text = await step();
      if (text !== null) {
        notice.success(text);
        refetch();
      }
    } catch (error) {
      notice.error(kind.startsWith('tokens') && error?.message ? error.message : String(error));
    } finally {
      setBusy((b) => {
        const next = { ...b };
        delete next[subject];
        return next;
      });
    }
  };

  const actFor = (subject, label, entryId) => (kind) => run(subject, kind, async () => {
    const override = overrideOf(subject);
    switch (kind) {
      case 'launch': {
        const outcome = await rpc('launch', { id: entryId });
        if (outcome && outcome.Approved) return 'Session started!';
        const reasons = outcome?.Denied?.reasons ?? [];
        notice.error(reasons.length > 0 ? `Cannot launch: ${reasonText(reasons[0])}` : 'Denied');
        return null;
      }
      case 'disable':
      case 'enable':
        await rpc('upsert_override', {
          id: subject, date: today, availability: kind === 'enable', quota_delta_seconds: null,
        });
        return `${label}: ${kind === 'enable' ? 'enabled' : 'disabled'} for today`;
      case 'clear':
        await rpc('delete_override', { id: subject, date: today });
        return `${label}: override cleared`;
      case 'quota-':
      case 'quota+': {
        const call = quotaStep(override, subject, label, today, kind === 'quota+' ? STEP : -STEP);
        await rpc(call.method, call.params);
        return call.notice;
      }
      case 'tokens-':
      case 'tokens+': {
        const delta = kind === 'tokens+' ? STEP : -STEP;
        const status = await rpc('adjust_tokens', { id: subject, delta_seconds: delta });
        return tokenNotice(label, delta, status?.balance);
      }
      default:
        return null;
    }
  });

  const groupList = groups.data ?? [];
  const groupLabels = Object.fromEntries(groupList.map((g) => [g.group_id, g.label]));
  const needle = search.toLowerCase();
  const shown = (entries.data ?? []).filter((e) => String(e.label).toLowerCase().includes(needle));
  const loading = entries.isPending || groups.isPending || overrides.isPending;
  const error = entries.error || groups.error || overrides.error;

  return (
    <Box>
      <TextField fullWidth size="small" placeholder={'Search\u2026'} value={search}
                 onChange={(e) => setSearch(e.target.value)} sx={{ mb: 2 }}
                 slotProps={{
                   input: { startAdornment: <InputAdornment position="start"><Search /></InputAdornment> },
                   htmlInput: { 'aria-label': 'Search\u2026' },
                 }} />
      {error && <Typography color="error" sx={{ mb: 2 }}>{String(error)}</Typography>}
      {groupList.length > 0 && (
        <>
          <Typography variant="h5" sx={{ fontWeight: 700 }}>Categories</Typography>
          <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
            These limits are shared by every activity in the category.
          </Typography>
          {groupList.map((g) => {
            const subject = `group:${g.group_id}`;
            return (
              <SubjectCard key={subject} item={g} group override={overrideOf(subject)}
                           busy={busy[subject]} act={actFor(subject, g.label, null)} />
            );
          })}
        </>
      )}
      <Typography variant="h5" sx={{ fontWeight: 700, mb: 2 }}>Activities</Typography>
      {loading && !error && <CircularProgress />}
      {shown.map((e) => (
        <SubjectCard key={e.entry_id} item={e} override={overrideOf(e.entry_id)}
                     groupLabel={groupLabels[e.group]} busy={busy[e.entry_id]}
                     act={actFor(e.entry_id, e.label, e.entry_id)} />
      ))}
      {!loading && !error && shown.length === 0 && <Typography color="text.secondary">No activities found</Typography>}
    </Box>
  );
}
