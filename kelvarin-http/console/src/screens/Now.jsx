// "Now": the running session, its time left, more or less time and stop.
import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import CircularProgress from '@mui/material/CircularProgress';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { rpc } from '../api.js';
import { useLiveRefresh } from '../live.js';
import { useNotice } from '../notice.jsx';
import {
  extendNotice, formatTimeLeft, localClock, secondsLeft, stateColour, timeLeftColour,
} from '../format.mjs';

const STEPS = [
  { label: '\u221230m', seconds: -1800 },
  { label: '\u221210m', seconds: -600 },
  { label: '+10m', seconds: 600 },
  { label: '+30m', seconds: 1800 },
];

function useNow() {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function Session({ session }) {
  const now = useNow();
  const notice = useNotice();
  const queryClient = useQueryClient();
  const action = useMutation({
    mutationFn: ({ method, params }) => rpc(method, params),
    onSuccess: (_, { text }) => {
      notice.success(text);
      queryClient.invalidateQueries({ queryKey: ['session'] });
    },
    onError: (error) => notice.error(String(error)),
  });
  const left = secondsLeft(session.deadline, now);
  const running = action.isPending;
  return (
    <Card>
      <CardContent>
        <Stack direction="row" spacing={1} alignItems="center">
          <Box sx={{ width: 10, height: 10, borderRadius: '50%', bgcolor: stateColour(session.state) }} />
          <Typography variant="overline" data-testid="session-state">
            {String(session.state).toUpperCase()}
          </Typography>
        </Stack>
        <Typography variant="h5" sx={{ fontWeight: 600 }} data-testid="session-label">
          {session.label}
        </Typography>
        <Typography variant="h2" data-testid="time-left"
                    sx={{ color: timeLeftColour(left), fontVariantNumeric: 'tabular-nums', my: 1 }}>
          {formatTimeLeft(left)}
        </Typography>
        {session.deadline != null && (
          <Typography color="text.secondary">Until {localClock(session.deadline)}</Typography>
        )}
        <Stack direction="row" spacing={1} sx={{ my: 2 }}>
          {STEPS.map((s) => (
            <Button key={s.seconds} variant="outlined" sx={{ flex: 1 }} disabled={running}
                    onClick={() => action.mutate({
                      method: 'extend_current', params: { seconds: s.seconds },
                      text: extendNotice(s.seconds),
                    })}>
              {s.label}
            </Button>
          ))}
        </Stack>
        <Button variant="contained" color="error" size="large" fullWidth disabled={running}
                startIcon={running ? <CircularProgress size={20} color="inherit" /> : undefined}
                onClick={() => action.mutate({ method: 'stop_current', params: {}, text: 'Session stopped' })}>
          Stop Session
        </Button>
      </CardContent>
    </Card>
  );
}

// The first screen's read; the page asks for it before it renders anything.
export const sessionQuery = { queryKey: ['session', 'current'], queryFn: () => rpc('current_session') };

export function Now() {
  useLiveRefresh();
  const session = useQuery(sessionQuery);
  return (
    <Box>
      <Typography variant="h4" sx={{ fontWeight: 700, mb: 2 }}>Now Playing</Typography>
      {session.isPending && !session.isError && <CircularProgress />}
      {session.isError && <Typography color="error">{String(session.error)}</Typography>}
      {session.isSuccess && !session.data && (
        <Card>
          <CardContent>
            <Typography variant="h6">Nothing running</Typography>
            <Typography color="text.secondary">Open Activities to launch an activity</Typography>
          </CardContent>
        </Card>
      )}
      {session.isSuccess && session.data && <Session session={session.data} />}
    </Box>
  );
}
