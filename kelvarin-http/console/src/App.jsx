// The frame: five screens, a side panel on a wide viewport, a top bar and a
// bottom navigation bar on a narrow one.
import { Suspense, lazy, useEffect, useState } from 'react';
import AppBar from '@mui/material/AppBar';
import BottomNavigation from '@mui/material/BottomNavigation';
import BottomNavigationAction from '@mui/material/BottomNavigationAction';
import Box from '@mui/material/Box';
import CircularProgress from '@mui/material/CircularProgress';
import Drawer from '@mui/material/Drawer';
import List from '@mui/material/List';
import ListItemButton from '@mui/material/ListItemButton';
import ListItemIcon from '@mui/material/ListItemIcon';
import ListItemText from '@mui/material/ListItemText';
import Paper from '@mui/material/Paper';
import Toolbar from '@mui/material/Toolbar';
import Typography from '@mui/material/Typography';
import useMediaQuery from '@mui/material/useMediaQuery';
import PlayCircle from '@mui/icons-material/PlayCircle';
import Apps from '@mui/icons-material/Apps';
import BarChart from '@mui/icons-material/BarChart';
import AdminPanelSettings from '@mui/icons-material/AdminPanelSettings';
import DesktopWindows from '@mui/icons-material/DesktopWindows';
import { Now } from './screens/Now.jsx';
import { TokenPrompt } from './token.jsx';

// The first screen comes with the page; the others are fetched once it is
// shown, so that the page's own script stays small.
const later = (load) => {
  const Screen = lazy(load);
  Screen.load = load;
  return Screen;
};
const SCREENS = [
  { id: 'dashboard', label: 'Now', icon: <PlayCircle />, Screen: Now },
  { id: 'entries', label: 'Activities', icon: <Apps />,
    Screen: later(() => import('./screens/Activities.jsx').then((m) => ({ default: m.Activities }))) },
  { id: 'usage', label: 'Usage', icon: <BarChart />,
    Screen: later(() => import('./screens/Usage.jsx').then((m) => ({ default: m.Usage }))) },
  { id: 'admin', label: 'Admin', icon: <AdminPanelSettings />,
    Screen: later(() => import('./screens/Admin.jsx').then((m) => ({ default: m.Admin }))) },
  { id: 'windows', label: 'Windows', icon: <DesktopWindows />,
    Screen: later(() => import('./screens/Windows.jsx').then((m) => ({ default: m.Windows }))) },
];

// The screen, with a spinner while its module is still on the way, under
// the token prompt when the API refused the token.
const Shown = ({ Screen }) => (
  <>
    <TokenPrompt />
    <Suspense fallback={<CircularProgress />}>
      <Screen />
    </Suspense>
  </>
);
const PANEL_WIDTH = 200;

const Title = () => (
  <Typography variant="h6" sx={{ fontWeight: 700, color: 'primary.main' }}>Kelvarin</Typography>
);

export function App() {
  const [current, setCurrent] = useState(SCREENS[0].id);
  const wide = useMediaQuery('(min-width:600px)', { noSsr: true });
  const { Screen } = SCREENS.find((s) => s.id === current);
  // Once the first screen is up and the page is idle, the other screens'
  // modules are fetched.
  useEffect(() => {
    const load = () => {
      for (const s of SCREENS) s.Screen.load?.().catch(() => {});
    };
    if (!window.requestIdleCallback) {
      const timer = setTimeout(load, 500);
      return () => clearTimeout(timer);
    }
    const idle = window.requestIdleCallback(load, { timeout: 2000 });
    return () => window.cancelIdleCallback(idle);
  }, []);

  if (wide) {
    return (
      <Box sx={{ display: 'flex', minHeight: '100vh' }}>
        <Drawer variant="permanent"
                sx={{ width: PANEL_WIDTH, flexShrink: 0,
                      '& .MuiDrawer-paper': { width: PANEL_WIDTH, boxSizing: 'border-box' } }}>
          <Toolbar><Title /></Toolbar>
          <List component="nav" aria-label="Screens">
            {SCREENS.map((s) => (
              <ListItemButton key={s.id} selected={s.id === current}
                              onClick={() => setCurrent(s.id)}>
                <ListItemIcon sx={{ minWidth: 40 }}>{s.icon}</ListItemIcon>
                <ListItemText primary={s.label} />
              </ListItemButton>
            ))}
          </List>
        </Drawer>
        <Box component="main" sx={{ flexGrow: 1, p: 3, maxWidth: 720, minWidth: 0 }}>
          <Shown Screen={Screen} />
        </Box>
      </Box>
    );
  }
  return (
    <Box sx={{ minHeight: '100vh' }}>
      <AppBar position="sticky" color="inherit" elevation={1}>
        <Toolbar><Title /></Toolbar>
      </AppBar>
      <Box component="main"
           sx={{ p: 2, pb: 'calc(88px + env(safe-area-inset-bottom))' }}>
        <Shown Screen={Screen} />
      </Box>
      <Paper elevation={3}
             sx={{ position: 'fixed', left: 0, right: 0, bottom: 0, zIndex: 'appBar',
                   pb: 'env(safe-area-inset-bottom)' }}>
        <BottomNavigation component="nav" aria-label="Screens" showLabels value={current}
                          onChange={(_, id) => setCurrent(id)}>
          {SCREENS.map((s) => (
            <BottomNavigationAction key={s.id} value={s.id} label={s.label} icon={s.icon} />
          ))}
        </BottomNavigation>
      </Paper>
    </Box>
  );
}
