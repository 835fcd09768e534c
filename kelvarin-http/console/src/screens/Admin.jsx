// "Admin": volume, brightness, configuration reload, logout and the
// console's connection settings.
import { useState } from 'react';
import {
  Box, Button, Card, CardContent, CircularProgress, Drawer, FormControlLabel, IconButton, Slider,
  Stack, Switch, TextField, Typography,
} from '@mui/material';
import VolumeOff from '@mui/icons-material/VolumeOff';
import VolumeDown from '@mui/icons-material/VolumeDown';
import VolumeUp from '@mui/icons-material/VolumeUp';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { rpc, settings } from '../api.js';
import { useLiveRefresh } from '../live.js';
import { useNotice } from '../notice.jsx';

// An action whose success refetches `key` (when given) and shows the notice
// `success` makes of the result.
function useAction(key, success) {
  const notice = useNotice();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: ({ method, params }) => rpc(method, params),
    onSuccess: (result) => {
      if (key) queryClient.invalidateQueries({ queryKey: key });
      const text = success?.(result);
      if (text) notice.success(text);
    },
    onError: (error) => notice.error(String(error)),
  });
}

// A card's body while its device is read: a spinner, the read's error, or
// the "not available" line.
function DeviceState({ query, missing, children }) {
  if (query.isError) return <Typography color="error" data-testid="device-error">{String(query.error)}</Typography>;
  if (query.isPending) return <CircularProgress size={24} />;
  if (!query.data?.available) return <Typography color="text.secondary">{missing}</Typography>;
  return children(query.data);
}

function VolumeCard() {
  const volume = useQuery({ queryKey: ['volume'], queryFn: () => rpc('get_volume') });
  const action = useAction(['volume']);
  // The value under the pointer while the slider is dragged: every value it
  // passes is sent, so the drag is not cut off by the calls it makes.
  const [dragged, setDragged] = useState(null);
  return (
    <Card>
      <CardContent>
        <Typography variant="h6" sx={{ mb: 1 }}>Volume</Typography>
        <DeviceState query={volume} missing="Volume control not available on this device">
          {(v) => {
            const r = v.restrictions ?? {};
            const Icon = v.muted ? VolumeOff : v.percent < 50 ? VolumeDown : VolumeUp;
            return (
              <>
                <Stack direction="row" spacing={2} alignItems="center">
                  <IconButton aria-label={v.muted ? 'Unmute' : 'Mute'}
                              color={v.muted ? 'primary' : 'default'}
                              sx={v.muted ? { bgcolor: 'primary.main', color: '#fff', '&:hover': { bgcolor: 'primary.dark' } } : undefined}
                              disabled={action.isPending || r.allow_mute === false}
                              onClick={() => action.mutate({ method: 'set_mute', params: { muted: !v.muted } })}>
                    <Icon />
                  </IconButton>
                  <Slider aria-label="Volume" min={r.min_volume ?? 0} max={r.max_volume ?? 100}
                          value={dragged ?? (v.muted ? 0 : v.percent)}
                          disabled={(action.isPending && dragged === null) || r.allow_change === false}
                          onChange={(_, value) => {
                            setDragged(value);
                            action.mutate({ method: 'set_volume', params: { percent: value } });
                          }}
                          onChangeCommitted={() => setDragged(null)} />
                  <Typography sx={{ minWidth: 56, textAlign: 'right' }}>
                    {v.muted ? 'Muted' : `${v.percent}%`}
                  </Typography>
                </Stack>
                {v.backend && <Typography variant="caption" color="text.secondary">Backend: {v.backend}</Typography>}
              </>
            );
          }}
        </DeviceState>
      </CardContent>
    </Card>
  );
}

function BrightnessCard() {
  const brightness = useQuery({ queryKey: ['brightness'], queryFn: () => rpc('get_brightness') });
  const action = useAction(['brightness']);
  const [dragged, setDragged] = useState(null);
  return (
    <Card>
      <CardContent>
        <Typography variant="h6" sx={{ mb: 1 }}>Brightness</Typography>
        <DeviceState query={brightness} missing="Brightness control not available on this device">
          {(b) => {
            const r = b.restrictions ?? {};
            return (
              <>
                <Stack direction="row" spacing={2} alignItems="center">
                  <Slider aria-label="Brightness" min={r.min_brightness ?? 0} max={r.max_brightness ?? 100}
                          value={dragged ?? b.percent}
                          disabled={(action.isPending && dragged === null) || r.allow_change === false}
                          onChange={(_, value) => {
                            setDragged(value);
                            action.mutate({ method: 'set_brightness', params: { percent: value } });
                          }}
                          onChangeCommitted={() => setDragged(null)} />
                  <Typography sx={{ minWidth: 56, textAlign: 'right' }}>{`${b.percent}%`}</Typography>
                </Stack>
                {b.auto_available && (
                  <FormControlLabel label="Automatic brightness"
                                    control={<Switch checked={Boolean(b.auto_enabled)}
                                                     onChange={(_, enabled) => action.mutate({ method: 'set_auto_brightness', params: { enabled } })} />} />
                )}
                {b.backend && <Box><Typography variant="caption" color="text.secondary">Backend: {b.backend}</Typography></Box>}
              </>
            );
          }}
        </DeviceState>
      </CardContent>
    </Card>
  );
}

function ConnectionSheet({ open, onClose }) {
  const [base, setBase] = useState(settings.base());
  const [token, setToken] = useState(settings.token());
  const save = () => {
    const entries = [['apiBase', base.trim()], ['apiToken', token.trim()]];
    for (const [key, value] of entries) {
      if (value) localStorage.setItem(key, value);
      else localStorage.removeItem(key);
    }
    onClose();
    window.location.reload();
  };
  return (
    <Drawer anchor="bottom" open={open} onClose={onClose}
            slotProps={{ paper: { sx: { maxWidth: 640, mx: 'auto', borderTopLeftRadius: 12, borderTopRightRadius: 12 } } }}>
      <Box sx={{ p: 3 }}>
        <Typography variant="h6" sx={{ mb: 2 }}>Connection</Typography>
        <Stack spacing={2}>
          <TextField label="API Server URL" placeholder="http://192.168.1.20:8080" value={base}
                     onChange={(e) => setBase(e.target.value)}
                     helperText="Leave blank to use the current host" />
          <TextField label="Auth Token (optional)" type="password" placeholder="Bearer token"
                     value={token} onChange={(e) => setToken(e.target.value)} autoComplete="off" />
          <Stack direction="row" spacing={1} justifyContent="flex-end">
            <Button onClick={onClose}>Cancel</Button>
            <Button variant="contained" onClick={save}>Save &amp; Reload</Button>
          </Stack>
        </Stack>
      </Box>
    </Drawer>
  );
}

export function Admin() {
  useLiveRefresh();
  const [editing, setEditing] = useState(false);
  const reload = useAction(null, (r) => `Config reloaded (${r?.entry_count} entries)`);
  const logout = useAction(null, () => 'Logout requested');
  return (
    <Box>
      <Typography variant="h4" sx={{ fontWeight: 700, mb: 2 }}>Admin</Typography>
      <Stack spacing={2}>
        <VolumeCard />
        <BrightnessCard />
        <Card>
          <CardContent>
            <Typography variant="h6">Configuration</Typography>
            <Typography color="text.secondary" sx={{ mb: 2 }}>
              Reload the configuration file from disk without restarting the daemon.
            </Typography>
            <Button variant="contained" disabled={reload.isPending}
                    startIcon={reload.isPending ? <CircularProgress size={16} color="inherit" /> : undefined}
                    onClick={() => reload.mutate({ method: 'reload_config', params: {} })}>
              Reload Config
            </Button>
          </CardContent>
        </Card>
        <Card>
          <CardContent>
            <Typography variant="h6">Log Out User</Typography>
            <Typography color="text.secondary" sx={{ mb: 2 }}>
              End the user&apos;s desktop session and return to the login screen.
            </Typography>
            <Button variant="contained" color="error" disabled={logout.isPending}
                    onClick={() => logout.mutate({ method: 'logout', params: {} })}>
              Log Out
            </Button>
          </CardContent>
        </Card>
        <Card>
          <CardContent>
            <Typography variant="h6">Connection</Typography>
            <Stack direction="row" spacing={1} alignItems="center">
              <Typography sx={{ flex: 1, wordBreak: 'break-all' }} data-testid="api-base">
                {settings.base() || '(same origin)'}
              </Typography>
              <Button variant="outlined" onClick={() => setEditing(true)}>Edit</Button>
            </Stack>
          </CardContent>
        </Card>
      </Stack>
      {editing && <ConnectionSheet open={editing} onClose={() => setEditing(false)} />}
    </Box>
  );
}
