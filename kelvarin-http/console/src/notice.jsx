// Notices: the outcome of an action, shown at the edge of the screen for
// 3 s, as success or as error. Texts are React children, never HTML.
import { createContext, useCallback, useContext, useMemo, useState } from 'react';
import Alert from '@mui/material/Alert';
import Snackbar from '@mui/material/Snackbar';

const NoticeContext = createContext(null);

export function NoticeProvider({ children }) {
  const [notice, setNotice] = useState(null);
  const show = useCallback((severity, text) => {
    setNotice({ severity, text: String(text), key: Date.now() + Math.random() });
  }, []);
  const api = useMemo(() => ({
    success: (text) => show('success', text),
    error: (text) => show('error', text),
  }), [show]);
  const close = (_, reason) => {
    if (reason !== 'clickaway') setNotice(null);
  };
  return (
    <NoticeContext.Provider value={api}>
      {children}
      <Snackbar
        key={notice?.key}
        open={notice !== null}
        autoHideDuration={3000}
        onClose={close}
        anchorOrigin={{ vertical: 'bottom', horizontal: 'center' }}
        sx={{ bottom: { xs: 'calc(72px + env(safe-area-inset-bottom))', sm: 24 } }}
      >
        {notice ? (
          <Alert severity={notice.severity} variant="filled" onClose={close}
                 data-testid="notice" sx={{ width: '100%' }}>
            {notice.text}
          </Alert>
        ) : undefined}
      </Snackbar>
    </NoticeContext.Provider>
  );
}

export function useNotice() {
  return useContext(NoticeContext);
}
