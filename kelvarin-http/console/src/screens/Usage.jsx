// "Usage": recorded screen time over today, 7 or 30 days.
import { useState } from 'react';
import Box from '@mui/material/Box';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import CircularProgress from '@mui/material/CircularProgress';
import LinearProgress from '@mui/material/LinearProgress';
import Stack from '@mui/material/Stack';
import ToggleButton from '@mui/material/ToggleButton';
import ToggleButtonGroup from '@mui/material/ToggleButtonGroup';
import Typography from '@mui/material/Typography';
import { useQuery } from '@tanstack/react-query';
import { rpc } from '../api.js';
import { formatDuration, usagePeriod, usageTotals, weekdayName } from '../format.mjs';

const CHART_HEIGHT = 120;

export function Usage() {
  const [choice, setChoice] = useState('7d');
  const { from, to } = usagePeriod(choice, new Date());
  const usage = useQuery({
    queryKey: ['usage', from, to], queryFn: () => rpc('usage_all', { from, to }),
  });
  const rows = usage.data ?? [];
  const totals = usageTotals(rows);
  const largest = totals.entries[0]?.seconds || 1;
  const largestDay = Math.max(1, ...totals.dates.map((d) => d.seconds));
  return (
    <Box>
      <Typography variant="h4" sx={{ fontWeight: 700, mb: 2 }}>Screen Time</Typography>
      <ToggleButtonGroup exclusive size="small" value={choice} sx={{ mb: 2 }}
                         onChange={(_, v) => { if (v !== null) setChoice(v); }}>
        <ToggleButton value="today">Today</ToggleButton>
        <ToggleButton value="7d">7 Days</ToggleButton>
        <ToggleButton value="30d">30 Days</ToggleButton>
      </ToggleButtonGroup>
      {usage.isPending && !usage.isError && <Box><CircularProgress /></Box>}
      {usage.isError && <Typography color="error">{String(usage.error)}</Typography>}
      {usage.isSuccess && rows.length === 0 && (
        <Typography color="text.secondary">No usage recorded for this period</Typography>
      )}
      {usage.isSuccess && rows.length > 0 && (
        <Stack spacing={2}>
          <Card>
            <CardContent>
              <Typography color="text.secondary">Total</Typography>
              <Typography variant="h3" data-testid="usage-total">{formatDuration(totals.total)}</Typography>
            </CardContent>
          </Card>
          <Card>
            <CardContent>
              <Typography variant="h6" sx={{ mb: 1 }}>By Activity</Typography>
              {totals.entries.map((e) => (
                <Box key={e.entry_id} sx={{ mb: 1.5 }} data-testid="usage-entry">
                  <Stack direction="row" justifyContent="space-between" spacing={2}>
                    <Typography sx={{ minWidth: 0 }} data-testid="usage-label">{e.label}</Typography>
                    <Typography color="text.secondary" sx={{ flexShrink: 0, whiteSpace: 'nowrap' }}
                                data-testid="usage-duration">
                      {formatDuration(e.seconds)}
                    </Typography>
                  </Stack>
                  <LinearProgress variant="determinate" value={(e.seconds / largest) * 100} />
                </Box>
              ))}
            </CardContent>
          </Card>
          {totals.dates.length > 1 && (
            <Card>
              <CardContent>
                <Typography variant="h6" sx={{ mb: 1 }}>Daily Total</Typography>
                <Stack direction="row" spacing={1} alignItems="flex-end" sx={{ height: CHART_HEIGHT }}
                       data-testid="daily-chart">
                  {totals.dates.map((d) => (
                    <Box key={d.date} sx={{ flex: 1, height: '100%', display: 'flex',
                                            flexDirection: 'column', justifyContent: 'flex-end' }}
                         title={`${d.date}: ${formatDuration(d.seconds)}`}>
                      <Box sx={{ bgcolor: 'primary.main', borderRadius: 1,
                                 height: `${(d.seconds / largestDay) * 100}%` }} />
                    </Box>
                  ))}
                </Stack>
                <Stack direction="row" spacing={1}>
                  {totals.dates.map((d) => (
                    <Typography key={d.date} variant="caption" color="text.secondary"
                                sx={{ flex: 1, textAlign: 'center' }}>
                      {weekdayName(d.date, undefined)}
                    </Typography>
                  ))}
                </Stack>
              </CardContent>
            </Card>
          )}
        </Stack>
      )}
    </Box>
  );
}
