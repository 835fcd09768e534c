// "Windows": the compositor's windows, with hide, show and close.
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import Chip from '@mui/material/Chip';
import CircularProgress from '@mui/material/CircularProgress';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import Refresh from '@mui/icons-material/Refresh';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { rpc } from '../api.js';
import { useNotice } from '../notice.jsx';
import { windowCaption, windowTitle } from '../format.mjs';

const ACTIONS = {
  show: 'Pulled from scratchpad',
  hide: 'Moved to scratchpad',
  close: 'Close requested',
};

function WindowCard({ w, disabled, act }) {
  return (
    <Card sx={{ mb: 2 }} data-testid="window-card">
      <CardContent>
        <Typography sx={{ fontWeight: 700 }} data-testid="window-title">{windowTitle(w)}</Typography>
        <Typography variant="caption" color="text.secondary">{windowCaption(w)}</Typography>
        <Stack direction="row" spacing={1} sx={{ my: 1 }}>
          {w.focused && <Chip size="small" color="primary" label="Focused" />}
          {w.in_scratchpad
            ? <Chip size="small" color="warning" label="Scratchpad" />
            : w.visible
              ? <Chip size="small" color="success" label="On screen" />
              : <Chip size="small" label="Hidden" />}
        </Stack>
        {w.workspace && !w.in_scratchpad && (
          <Typography variant="body2">Workspace: {w.workspace}</Typography>
        )}
        <Stack direction="row" spacing={1} sx={{ mt: 1 }}>
          {w.in_scratchpad
            ? <Button size="small" variant="outlined" disabled={disabled} onClick={() => act(w.id, 'show')}>Show</Button>
            : <Button size="small" variant="outlined" disabled={disabled} onClick={() => act(w.id, 'hide')}>Hide</Button>}
          <Button size="small" variant="outlined" color="error" disabled={disabled}
                  onClick={() => act(w.id, 'close')}>Close</Button>
        </Stack>
      </CardContent>
    </Card>
  );
}

function Section({ title, windows, disabled, act }) {
  if (windows.length === 0) return null;
  return (
    <Box sx={{ mb: 2 }}>
      <Typography variant="h6" sx={{ mb: 1 }}>{`${title} (${windows.length})`}</Typography>
      {windows.map((w) => <WindowCard key={w.id} w={w} disabled={disabled} act={act} />)}
    </Box>
  );
}

export function Windows() {
  const notice = useNotice();
  const queryClient = useQueryClient();
  const windows = useQuery({
    queryKey: ['debug-windows'], queryFn: () => rpc('list_windows'), refetchInterval: 5000,
  });
  const action = useMutation({
    mutationFn: ({ id, action }) => rpc('act_on_window', { id, action }),
    onSuccess: (_, { action }) => {
      notice.success(ACTIONS[action]);
      queryClient.invalidateQueries({ queryKey: ['debug-windows'] });
    },
    onError: (error) => notice.error(String(error)),
  });
  const list = Array.isArray(windows.data) ? windows.data : [];
  const act = (id, kind) => action.mutate({ id, action: kind });
  return (
    <Box>
      <Stack direction="row" alignItems="center" spacing={2}>
        <Typography variant="h4" sx={{ fontWeight: 700, flex: 1 }}>Sway Windows</Typography>
        <Button variant="outlined" disabled={windows.isFetching}
                startIcon={windows.isFetching ? <CircularProgress size={16} color="inherit" /> : <Refresh />}
                onClick={() => windows.refetch()}>
          Refresh
        </Button>
      </Stack>
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        Windows the compositor is tracking. Auto-refreshes every 5s.
      </Typography>
      {windows.isError && <Alert severity="error" sx={{ mb: 2 }}>{windows.error?.message ?? String(windows.error)}</Alert>}
      {windows.isPending && !windows.isError && <CircularProgress />}
      {windows.isSuccess && list.length === 0 && <Typography color="text.secondary">No windows reported</Typography>}
      <Section title="On Screen" windows={list.filter((w) => !w.in_scratchpad)} disabled={action.isPending} act={act} />
      <Section title="Scratchpad" windows={list.filter((w) => w.in_scratchpad)} disabled={action.isPending} act={act} />
    </Box>
  );
}
