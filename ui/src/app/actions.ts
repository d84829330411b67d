// The actions that menus, the palette and keyboard shortcuts share. Each one checks the rights
// of the signed-in account itself, so no entry point can do more than the buttons.
import { useNavigate } from '@tanstack/react-router';
import { useMemo } from 'react';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { refreshAll } from '@/lib/queries';
import type { Theme } from '@/lib/types';
import { useAccounts } from '@/stores/account';
import { runDueJobs } from '@/stores/backup';
import { notify } from '@/stores/messages';
import { currentRights } from '@/stores/rights';
import { previewTheme, saveSettings } from '@/stores/settings';
import { useUi } from '@/stores/ui';

export async function runDueJobsNow() {
  if (currentRights().operate) await runDueJobs('Aucune sauvegarde due');
}

export async function quitApplication() {
  try {
    await api.quitApplication();
  } catch (thrown) {
    notify.error('Impossible de quitter', toCommandError(thrown).message);
  }
}

export function useFrameActions() {
  const navigate = useNavigate();
  return useMemo(
    () => ({
      goTo: (to: string) => void navigate({ to }),
      newTask() {
        if (currentRights().operate) void navigate({ to: '/taches/nouvelle' });
      },
      openSettings: () => void navigate({ to: '/parametres' }),
      openAccounts: () => void navigate({ to: '/utilisateurs' }),
      lock: () => useAccounts.getState().lock(),
      signOut: () => useAccounts.getState().signOut(),
      refresh: () => void refreshAll(),
      runDueJobs: () => void runDueJobsNow(),
      quit: () => void quitApplication(),
      togglePalette: () => useUi.getState().togglePalette(),
      toggleSidebar: () => useUi.getState().toggleSidebar(),
      setTheme(theme: Theme) {
        // Anyone may change the look of their own window; only an administrator's choice is kept.
        if (currentRights().changeSettings) {
          void saveSettings({ theme });
        } else {
          previewTheme(theme);
        }
      },
    }),
    [navigate],
  );
}
