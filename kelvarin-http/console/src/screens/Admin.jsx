// "Admin": volume, brightness, configuration reload, logout and the
// console's connection settings.
import { useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Card from '@mui/material/Card';
import CardContent from '@mui/material/CardContent';
import CircularProgress from '@mui/material/CircularProgress';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import Slider from '@mui/material/Slider';
import Stack from '@mui/material/Stack';
import Switch from '@mui/material/Switch';
import Typography from '@mui/material/Typography';
import VolumeOff from '@mui/icons-material/VolumeOff';
import VolumeDown from '@mui/icons-material/VolumeDown';
import VolumeUp from '@mui/icons-material/VolumeUp';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { rpc, settings } from '../api.js';
import { ConnectionSheet } from '../connection.jsx';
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

// Sets a device's level from its slider. The calls go out one at a time, in
// the order the values were chosen, and the slider keeps showing the last
// value set until the last call has answered: a read that was under way
// before then may still report an older level. The last answer is the
// device's state; a read follows it so that later changes come in.
function useLevelSetter(device) {
  const notice = useNotice();
  const queryClient = useQueryClient();
  const [held, setHeld] = useState(null);
  const queue = useRef({ tail: Promise.resolve(), waiting: 0 });
  const set = (percent) => {
    const q = queue.current;
    q.waiting += 1;
    setHeld(percent);
    q.tail = q.tail.then(async () => {
      let info = null;
      try {
        info = await rpc(`set_${device}`, { percent });
      } catch (error) {
        notice.error(String(error));
      }
      q.waiting -= 1;
      if (q.waiting > 0) return;
      await queryClient.cancelQueries({ queryKey: [device] });
      if (info && typeof info === 'object') {
        queryClient.setQueryData([device], (old) => ({ ...old, ...info }));
      }
      setHeld(null);
      queryClient.invalidateQueries({ queryKey: [device] });
    });
  };
  return { held, set };
}

// The card of a device with a level: `device` names its calls and limits
// (get_<device>, set_<device>, restrictions.min_<device> and max_<device>).
// `shown` gives the slider's value and the text beside it of a status,
// `lead` the controls before the slider and `extra` those below it; both
// get the card's other action and whether the slider's calls are running.
function LevelCard({ device, title, missing, shown, lead, extra }) {
  const query = useQuery({ queryKey: [device], queryFn: () => rpc(`get_${device}`) });
  const action = useAction([device]);
  const level = useLevelSetter(device);
  const setting = level.held !== null;
  return (
    <Card>
      <CardContent>
        <Typography variant="h6" sx={{ mb: 1 }}>{title}</Typography>
        <DeviceState query={query} missing={missing}>
          {(status) => {
            const r = status.restrictions ?? {};
            const { value, text } = shown(level.held === null ? status : { ...status, muted: false, percent: level.held });
            return (
              <>
                <Stack direction="row" spacing={2} alignItems="center">
                  {lead?.(status, action, setting)}
                  <Slider aria-label={title} min={r[`min_${device}`] ?? 0} max={r[`max_${device}`] ?? 100}
                          value={value}
                          disabled={action.isPending || r.allow_change === false}
                          onChange={(_, percent) => level.set(percent)} />
                  <Typography sx={{ minWidth: 56, textAlign: 'right' }} data-testid="level">{text}</Typography>
                </Stack>
                {extra?.(status, action, setting)}
                {status.backend && <Box><Typography variant="caption" color="text.secondary">Backend: {status.backend}</Typography></Box>}
              </>
            );
          }}
        </DeviceState>
      </CardContent>
    </Card>
  );
}

function VolumeCard() {
  return (
    <LevelCard device="volume" title="Volume" missing="Volume control not available on this device"
               shown={(v) => (v.muted ? { value: 0, text: 'Muted' } : { value: v.percent, text: `${v.percent}%` })}
               lead={(v, action, setting) => {
                 const Icon = v.muted ? VolumeOff : v.percent < 50 ? VolumeDown : VolumeUp;
                 return (
                   <IconButton aria-label={v.muted ? 'Unmute' : 'Mute'}
                               color={v.muted ? 'primary' : 'default'}
                               sx={v.muted ? { bgcolor: 'primary.main', color: '#fff', '&:hover': { bgcolor: 'primary.dark' } } : undefined}
                               disabled={action.isPending || setting || v.restrictions?.allow_mute === false}
                               onClick={() => action.mutate({ method: 'set_mute', params: { muted: !v.muted } })}>
                     <Icon />
                   </IconButton>
                 );
               }} />
  );
}

function BrightnessCard() {
  return (
    <LevelCard device="brightness" title="Brightness" missing="Brightness control not available on this device"
               shown={(b) => ({ value: b.percent, text: `${b.percent}%` })}
               extra={(b, action) => b.auto_available && (
                 <FormControlLabel label="Automatic brightness"
                                   control={<Switch checked={Boolean(b.auto_enabled)}
                                                    onChange={(_, enabled) => action.mutate({ method: 'set_auto_brightness', params: { enabled } })} />} />
               )} />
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
