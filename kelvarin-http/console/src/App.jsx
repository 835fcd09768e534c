// The frame: five screens, a side panel on a wide viewport, a top bar and a
// bottom navigation bar on a narrow one.
import { useState } from 'react';
import {
  AppBar, BottomNavigation, BottomNavigationAction, Box, Drawer, List, ListItemButton,
  ListItemIcon, ListItemText, Paper, Toolbar, Typography, useMediaQuery,
} from '@mui/material';
import PlayCircle from '@mui/icons-material/PlayCircle';
import Apps from '@mui/icons-material/Apps';
import BarChart from '@mui/icons-material/BarChart';
import AdminPanelSettings from '@mui/icons-material/AdminPanelSettings';
import DesktopWindows from '@mui/icons-material/DesktopWindows';
import { Now } from './screens/Now.jsx';
import { Activities } from './screens/Activities.jsx';
import { Usage } from './screens/Usage.jsx';
import { Admin } from './screens/Admin.jsx';
import { Windows } from './screens/Windows.jsx';

const SCREENS = [
  { id: 'dashboard', label: 'Now', icon: <PlayCircle />, Screen: Now },
  { id: 'entries', label: 'Activities', icon: <Apps />, Screen: Activities },
  { id: 'usage', label: 'Usage', icon: <BarChart />, Screen: Usage },
  { id: 'admin', label: 'Admin', icon: <AdminPanelSettings />, Screen: Admin },
  { id: 'windows', label: 'Windows', icon: <DesktopWindows />, Screen: Windows },
];
const PANEL_WIDTH = 200;

const Title = () => (
  <Typography variant="h6" sx={{ fontWeight: 700, color: 'primary.main' }}>Kelvarin</Typography>
);

export function App() {
  const [current, setCurrent] = useState(SCREENS[0].id);
  const wide = useMediaQuery('(min-width:600px)', { noSsr: true });
  const { Screen } = SCREENS.find((s) => s.id === current);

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
          <Screen />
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
        <Screen />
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
