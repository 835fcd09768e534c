// Console start: the page's #root gets the console inside the theme, with
// the baseline style reset and one query cache.
import { createRoot } from 'react-dom/client';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider } from '@mui/material/styles';
import { MutationCache, QueryCache, QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { App } from './App.jsx';
import { NoticeProvider } from './notice.jsx';
import { sessionQuery } from './screens/Now.jsx';
import { theme } from './theme.js';
import { noteFailure, retryRead } from './token.jsx';

const root = document.getElementById('root');
if (!root) throw new Error('No #root element');

// A refused token shows the token prompt (token.jsx) and is not asked again.
const queryClient = new QueryClient({
  queryCache: new QueryCache({ onError: noteFailure }),
  mutationCache: new MutationCache({ onError: noteFailure }),
  // A read the API refused is not asked again when a screen that uses it
  // mounts (on a slow page the refusal can come before the first screen does).
  defaultOptions: { queries: { retry: retryRead, retryOnMount: (query) => retryRead(0, query.state.error) } },
});
// The first screen's data is on its way while the page renders (retried
// like the screen's own read would be).
queryClient.prefetchQuery({ ...sessionQuery, retry: retryRead });
createRoot(root).render(
  <QueryClientProvider client={queryClient}>
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <NoticeProvider>
        <App />
      </NoticeProvider>
    </ThemeProvider>
  </QueryClientProvider>,
);
