import { ShieldCheck } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { Button } from '@/components/ui/button';
import { cn } from '@/components/ui/cn';
import { Dialog, DialogClose } from '@/components/ui/dialog';
import { PathField } from '@/components/ui/path-field';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { formatCount } from '@/lib/formats';
import type { RestorePoint } from '@/lib/types';
import {
  CONFLICT_RULES,
  type ConflictRule,
  type RestoreOutcome,
  type RestoreRequest,
} from './restore-texts';

function RestoreForm({
  point,
  paths,
  onRestored,
}: {
  point: RestorePoint;
  paths: string[];
  onRestored(outcome: RestoreOutcome): void;
}) {
  const [target, setTarget] = useState('');
  const [conflict, setConflict] = useState<ConflictRule>('keep_both');
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const canSubmit = target.trim() !== '' && !working;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!canSubmit) return;
    setWorking(true);
    setError(null);
    // Nothing selected: no list at all, so that the whole version is restored, not what is shown.
    const payload: RestoreRequest = {
      run_id: point.run_id,
      target_path: target.trim(),
      conflict,
      verify: true,
      ...(paths.length > 0 ? { file_paths: paths } : {}),
    };
    try {
      onRestored(await api.restoreFiles({ ...payload }));
    } catch (thrown) {
      setError(toCommandError(thrown).message);
      setWorking(false);
    }
  }

  return (
    <form onSubmit={(event) => void submit(event)} className="mt-4 flex flex-col gap-4">
      <PathField
        createsFolder
        label="Restaurer vers"
        value={target}
        onChange={setTarget}
        dialogTitle="Choisir le dossier de restauration"
        hint="Doit se trouver en dehors du support de sauvegarde."
      />
      <fieldset className="flex flex-col gap-1.5">
        <legend className="mb-1.5 text-[13px] font-medium">Si le fichier existe déjà</legend>
        {CONFLICT_RULES.map((rule) => (
          <label
            key={rule.value}
            className={cn(
              'flex h-8 items-center gap-2 rounded-md border px-2.5 text-[13px]',
              conflict === rule.value ? 'border-accent bg-accent-soft' : 'border-line',
            )}
          >
            <input
              type="radio"
              name="conflict"
              value={rule.value}
              checked={conflict === rule.value}
              onChange={() => setConflict(rule.value)}
              className="accent-[rgb(var(--accent))]"
            />
            {rule.label}
          </label>
        ))}
        <p className="text-xs text-muted">
          « Garder les deux » écrit à côté sous un nom suffixé : rien n'est perdu.
        </p>
      </fieldset>
      <p className="flex items-start gap-2 rounded-md bg-sunken px-3 py-2 text-xs text-muted">
        <ShieldCheck size={14} aria-hidden className="mt-0.5 shrink-0 text-success" />
        L'empreinte de chaque fichier est comparée à celle enregistrée avant sa réécriture : un
        fichier altéré sur le support est signalé, pas restauré.
      </p>
      {error ? (
        <p role="alert" className="selectable text-[13px] text-danger-ink">
          {error}
        </p>
      ) : null}
      <div className="flex justify-end gap-2">
        <DialogClose asChild>
          <Button>Annuler</Button>
        </DialogClose>
        <Button type="submit" variant="primary" disabled={!canSubmit}>
          Restaurer
        </Button>
      </div>
    </form>
  );
}

export function RestoreDialog({
  open,
  onOpenChange,
  point,
  paths,
  onRestored,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  point: RestorePoint;
  paths: string[];
  onRestored(outcome: RestoreOutcome): void;
}) {
  const scope =
    paths.length > 0
      ? `${formatCount(paths.length)} fichier(s) sélectionné(s).`
      : `Toute la version sera restaurée (${formatCount(point.file_count)} fichier(s)).`;
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="Restaurer des fichiers"
      description={`${scope} Les fichiers sont écrits dans le dossier que vous choisissez, jamais à leur emplacement d'origine sans votre accord.`}
      className="max-h-[calc(100vh-32px)] w-[min(540px,calc(100vw-32px))] overflow-y-auto"
    >
      {open ? <RestoreForm point={point} paths={paths} onRestored={onRestored} /> : null}
    </Dialog>
  );
}
