// The connection sheet: the server to manage ("apiBase") and the bearer
// token ("apiToken"), kept in the browser's local storage. Saving stores
// each non-empty value, removes each empty one and reloads the page.
import { useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Drawer from '@mui/material/Drawer';
import Stack from '@mui/material/Stack';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { settings } from './api.js';

export function ConnectionSheet({ open, onClose, focusToken = false }) {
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
                     value={token} onChange={(e) => setToken(e.target.value)} autoComplete="off"
                     autoFocus={focusToken} />
          <Stack direction="row" spacing={1} justifyContent="flex-end">
            <Button onClick={onClose}>Cancel</Button>
            <Button variant="contained" onClick={save}>Save &amp; Reload</Button>
          </Stack>
        </Stack>
      </Box>
    </Drawer>
  );
}
