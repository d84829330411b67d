import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { formatCount } from '@/lib/formats';
import { useBackups } from '@/stores/backup';

// A mirror run that would have deleted many files stopped before deleting any: the user may run
// it once more, confirming that very count.
export function ConfirmDeletionsDialog() {
  const pending = useBackups((state) => state.deletionsToConfirm);
  const store = useBackups.getState;
  return (
    <ConfirmDialog
      open={pending !== null}
      onOpenChange={(open) => {
        if (!open) store().dismissDeletions();
      }}
      title="Confirmer la suppression"
      description={pending?.message ?? ''}
      confirmLabel={`Supprimer ${formatCount(pending?.count ?? 0)} fichier(s) et relancer`}
      onConfirm={() => {
        if (!pending) return;
        store().dismissDeletions();
        void store().runBackup(pending.job, pending.count);
      }}
    />
  );
}
