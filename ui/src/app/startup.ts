// The start-up sequence: accounts (with the one-time import of the old account list), then in
// parallel the settings and the back end's events; what the screens read is read again whenever
// the window is signed in or unlocked.
import { events } from '@/lib/api';
import { transport } from '@/lib/bridge';
import { useAccounts } from '@/stores/account';
import { refreshAll } from '@/lib/queries';
import { connectBackupEvents, connectReadingErrors } from '@/stores/backup';
import { loadSettings } from '@/stores/settings';
import { useUi } from '@/stores/ui';

// Once accounts exist the back end answers only a signed-in window: what the screens asked for
// before the sign-in or while the screen was locked is asked again as soon as it may be.
function refreshOnSignIn(): () => void {
  const open = (state: ReturnType<typeof useAccounts.getState>) =>
    state.currentUser !== null && !state.locked;
  return useAccounts.subscribe((state, previous) => {
    if (open(state) && !open(previous)) void refreshAll();
  });
}

export function startApplication(): () => void {
  if (transport().kind === 'none') return () => undefined;
  void useAccounts.getState().start();
  void loadSettings();
  const stops = [
    refreshOnSignIn(),
    connectReadingErrors(),
    connectBackupEvents(),
    events.quitRequested(() => useUi.getState().setQuitOpen(true)),
  ];
  return () => stops.forEach((stop) => stop());
}
