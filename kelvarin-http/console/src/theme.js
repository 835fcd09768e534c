import { createTheme } from '@mui/material/styles';

export const theme = createTheme({
  palette: {
    primary: { main: '#2563eb' },
    error: { main: '#dc2626' },
    warning: { main: '#d97706' },
    success: { main: '#16a34a' },
    background: { default: '#f1f5f9', paper: '#ffffff' },
    text: { primary: '#0f172a', secondary: '#64748b', disabled: '#94a3b8' },
  },
  shape: { borderRadius: 12 },
  typography: {
    fontFamily: '"Roboto", "Helvetica", "Arial", sans-serif',
    button: { textTransform: 'none', fontWeight: 600 },
  },
  components: {
    // Labels come from the configuration and window titles from programs: a
    // long one without blanks breaks inside its box instead of running out
    // of it, under a chip or a duration.
    MuiTypography: { styleOverrides: { root: { overflowWrap: 'anywhere' } } },
    MuiAlert: { styleOverrides: { message: { overflowWrap: 'anywhere', minWidth: 0 } } },
    MuiButton: { styleOverrides: { sizeLarge: { minHeight: 48 } } },
    MuiCard: { styleOverrides: { root: { boxShadow: '0 4px 12px rgba(0,0,0,0.10)' } } },
  },
});
