// The token prompt. An answer of 401 from the API means the stored token is
// missing or wrong: that is final (a read is not repeated), and the frame
// shows, above every screen, where the token goes, with a button that opens
// the connection sheet at its token field.
import { useState, useSyncExternalStore } from 'react';
import Alert from '@mui/material/Alert';
import AlertTitle from '@mui/material/AlertTitle';
import Button from '@mui/material/Button';
import { ApiError, settings } from './api.js';
import { ConnectionSheet } from './connection.jsx';

let refused = false;
const listeners = new Set();

// Notes a failed read or action; a 401 answer brings up the prompt.
export function noteFailure(error) {
  if (refused || !(error instanceof ApiError) || error.status !== 401) return;
  refused = true;
  for (const listener of listeners) listener();
}

const subscribe = (listener) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

// Whether a failed read is tried again: not when the API answered that the
// request itself is refused or wrong (4xx; a busy server's 408 and 429
// excepted), as asking again gets the same answer; otherwise up to 3 times.
export function retryRead(failures, error) {
  if (error instanceof ApiError && error.status >= 400 && error.status < 500 &&
      error.status !== 408 && error.status !== 429) return false;
  return failures < 3;
}

export function TokenPrompt() {
  const shown = useSyncExternalStore(subscribe, () => refused);
  const [editing, setEditing] = useState(false);
  if (!shown) return null;
  const stored = settings.token() !== '';
  return (
    <>
      <Alert severity="warning" data-testid="token-prompt" sx={{ mb: 2 }}
             action={<Button color="inherit" onClick={() => setEditing(true)}>Enter token</Button>}>
        <AlertTitle>{stored ? 'The token was not accepted' : 'Token required'}</AlertTitle>
        This device asks for its access token: the <code>auth_token</code> of
        its <code>[service.management_api]</code> settings, or the token given when the device
        was claimed over Bluetooth. It goes under Admin → Connection → Auth Token.
      </Alert>
      {editing && <ConnectionSheet open={editing} focusToken onClose={() => setEditing(false)} />}
    </>
  );
}
