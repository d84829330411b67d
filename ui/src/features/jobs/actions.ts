// What the task screens do besides the store's job actions.
import { NOT_DESKTOP_MESSAGE, toCommandError, transport } from '@/lib/bridge';
import { useLatestRun, useWatch } from '@/lib/queries';
import type { BackupJobView } from '@/lib/types';
import { isJobRunning, useBackups } from '@/stores/backup';
import { notify } from '@/stores/messages';
import type { TaskFacts } from './list';

// Shows a folder in the system file manager; the web shell has none.
export async function revealFolder(path: string) {
  const reveal = transport().revealPath;
  try {
    if (!reveal) throw { code: 'not_desktop', message: NOT_DESKTOP_MESSAGE };
    await reveal(path);
  } catch (thrown) {
    notify.error('Dossier introuvable', toCommandError(thrown).message);
  }
}

// The store's actions already put their failure in the banner.
export const quietly = (action: Promise<unknown>) => void action.catch(() => undefined);

export function useTaskFacts(job: BackupJobView): TaskFacts {
  const running = useBackups((state) => isJobRunning(state, job));
  const latestRun = useLatestRun(job.id);
  const watch = useWatch()[job.id];
  return { running, latestRun, watch };
}
