import { useState, type FormEvent } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogClose } from '@/components/ui/dialog';
import { TextField } from '@/components/ui/field';
import { PathField } from '@/components/ui/path-field';
import { SelectField } from '@/components/ui/select-field';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { DESTINATION_KIND_LABELS } from '@/lib/labels';
import type { DestinationKind, DestinationView } from '@/lib/types';
import { notify } from '@/stores/messages';

const KINDS: DestinationKind[] = ['local', 'external', 'network'];

export interface DestinationProposal {
  name: string;
  path: string;
}

// Adds a destination (its fields filled from `proposal` when given), or changes `editing`; errors
// stay in the dialog.
export function DestinationDialog({
  open,
  editing,
  proposal,
  onOpenChange,
  onSaved,
}: {
  open: boolean;
  editing: DestinationView | null;
  proposal?: DestinationProposal | null;
  onOpenChange(open: boolean): void;
  onSaved(): void;
}) {
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title={editing ? 'Modifier la destination' : 'Ajouter une destination'}
      description="Un dossier sur un disque interne, un disque externe ou un partage réseau déjà monté sur cette machine."
      className="w-[min(560px,calc(100vw-32px))]"
    >
      {open ? <DestinationForm editing={editing} proposal={proposal} onSaved={onSaved} /> : null}
    </Dialog>
  );
}

function DestinationForm({
  editing,
  proposal,
  onSaved,
}: {
  editing: DestinationView | null;
  proposal?: DestinationProposal | null;
  onSaved(): void;
}) {
  const [name, setName] = useState(editing?.name ?? proposal?.name ?? '');
  const [path, setPath] = useState(editing?.path ?? proposal?.path ?? '');
  const [kind, setKind] = useState<DestinationKind>(editing?.kind ?? 'external');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const complete = name.trim() !== '' && path.trim() !== '';

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!complete || saving) return;
    setSaving(true);
    setError(null);
    const payload = { name: name.trim(), path: path.trim(), kind };
    try {
      if (editing) {
        await api.updateDestination(editing.id, payload);
        notify.success('Destination enregistrée', payload.name);
      } else {
        await api.createDestination(payload);
        notify.success('Destination ajoutée', payload.name);
      }
      onSaved();
    } catch (thrown) {
      setError(toCommandError(thrown).message);
    } finally {
      setSaving(false);
    }
  }

  return (
    <form onSubmit={(event) => void submit(event)} className="mt-4 flex flex-col gap-4" noValidate>
      <TextField
        label="Nom"
        value={name}
        onChange={(event) => setName(event.target.value)}
        hint="Le nom que vous reconnaîtrez dans la liste des tâches."
      />
      <PathField
        label="Dossier"
        dialogTitle="Choisir le dossier de destination"
        value={path}
        onChange={setPath}
      />
      <SelectField<DestinationKind>
        label="Type de support"
        value={kind}
        options={KINDS.map((value) => ({ value, label: DESTINATION_KIND_LABELS[value] }))}
        onValueChange={setKind}
        hint="Sert uniquement à l'affichage : la sauvegarde écrit dans un dossier, quel que soit le support."
      />
      {error ? (
        <p
          role="alert"
          className="selectable rounded-md bg-danger-soft px-3 py-2 text-[13px] text-danger-ink"
        >
          {error}
        </p>
      ) : null}
      <div className="flex justify-end gap-2">
        <DialogClose asChild>
          <Button>Annuler</Button>
        </DialogClose>
        <Button type="submit" variant="primary" disabled={!complete || saving}>
          {editing ? 'Enregistrer' : 'Ajouter'}
        </Button>
      </div>
    </form>
  );
}
