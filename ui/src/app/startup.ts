// The start-up sequence: accounts (with the one-time import of the old account list), then in
// parallel the settings and the backup store, its polling and the back end's events.
import { events } from '@/lib/api';
import { transport } from '@/lib/bridge';
import { useAccounts } from '@/stores/account';
import { connectBackupEvents, startBackupPolling } from '@/stores/backup';
import { useSettings } from '@/stores/settings';
import { useUi } from '@/stores/ui';

export function startApplication(): () => void {
  if (transport().kind === 'none') return () => undefined;
  void useAccounts.getState().start();
  void useSettings.getState().load();
  const stops = [
    startBackupPolling(),
    connectBackupEvents(),
    events.quitRequested(() => useUi.getState().setQuitOpen(true)),
  ];
  return () => stops.forEach((stop) => stop());
}
