import { Button } from '@/components/ui/button';
import { Dialog, DialogClose } from '@/components/ui/dialog';
import { api } from '@/lib/api';
import { cachedJobs, runningJobs, useBackups, useRunningJobs } from '@/stores/backup';
import { useUi } from '@/stores/ui';
import { quitApplication } from '../actions';

async function stopAndQuit() {
  const running = runningJobs(useBackups.getState(), cachedJobs());
  await Promise.allSettled(running.map((job) => api.cancelBackup(job.id)));
  await quitApplication();
}

export function QuitDialog() {
  const open = useUi((state) => state.quitOpen);
  const names = useRunningJobs()
    .map((job) => job.name)
    .join(', ');
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => useUi.getState().setQuitOpen(next)}
      title="Une sauvegarde est en cours"
      description={
        names
          ? `${names} — quitter maintenant interrompra la copie. Les fichiers déjà copiés restent en place, la sauvegarde reprendra là où elle s'est arrêtée au prochain lancement.`
          : 'La sauvegarde vient de se terminer, vous pouvez quitter sans risque.'
      }
    >
      <div className="mt-5 flex justify-end gap-2">
        <DialogClose asChild>
          <Button>Continuer la sauvegarde</Button>
        </DialogClose>
        <Button variant="danger" onClick={() => void stopAndQuit()}>
          Interrompre et quitter
        </Button>
      </div>
    </Dialog>
  );
}
