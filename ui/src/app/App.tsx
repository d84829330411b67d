import { QueryClientProvider } from '@tanstack/react-query';
import { RouterProvider } from '@tanstack/react-router';
import { useEffect } from 'react';
import { Toaster } from 'sonner';
import { transport } from '@/lib/bridge';
import { queryClient } from '@/lib/queries';
import { useSettings } from '@/stores/settings';
import { OutsideShell } from './OutsideShell';
import { router } from './router';
import { startApplication } from './startup';
import { useThemeSync } from './theme';

function Toasts() {
  const theme = useSettings((state) => state.settings.theme);
  return (
    <Toaster
      position="bottom-right"
      closeButton
      theme={theme}
      offset={40}
      toastOptions={{ duration: 8000 }}
      containerAriaLabel="Notifications"
    />
  );
}

function Window() {
  useThemeSync();
  useEffect(() => startApplication(), []);
  if (transport().kind === 'none') return <OutsideShell />;
  return (
    <>
      <RouterProvider router={router} />
      <Toasts />
    </>
  );
}

export function App() {
  return (
    <QueryClientProvider client={queryClient}>
      <Window />
    </QueryClientProvider>
  );
}
