import { useState, type FormEvent } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogClose } from '@/components/ui/dialog';
import { TextField } from '@/components/ui/field';
import { SelectField } from '@/components/ui/select-field';
import { toCommandError } from '@/lib/bridge';
import { ROLE_LABELS } from '@/lib/labels';
import type { Role, UserView } from '@/lib/types';
import { useAccounts } from '@/stores/account';

export const ROLE_DESCRIPTIONS: Record<Role, string> = {
  admin: 'Gère les comptes, les réglages et les tâches.',
  operator: 'Lance et configure les sauvegardes.',
  viewer: "Consulte l'état et le journal.",
};

const ROLE_OPTIONS = (['admin', 'operator', 'viewer'] as Role[]).map((role) => ({
  value: role,
  label: ROLE_LABELS[role],
}));

const CODE_HINT =
  'Quatre caractères minimum. Un code court reste acceptable ici : les tentatives sont comptées et le compte se verrouille temporairement.';

// The form itself, mounted afresh each time the dialog opens so that it starts from the account.
function AccountForm({ account, onDone }: { account: UserView | null; onDone(): void }) {
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState(account?.display_name ?? '');
  const [email, setEmail] = useState(account?.email ?? '');
  const [role, setRole] = useState<Role>(account?.role ?? 'operator');
  const [secret, setSecret] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  const creating = account === null;
  const canSubmit = creating
    ? username.trim() !== '' && secret.trim().length >= 4 && !working
    : !working;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!canSubmit) return;
    setWorking(true);
    setError(null);
    try {
      const store = useAccounts.getState();
      if (account === null) {
        const identifier = username.trim();
        await store.createAccount({
          username: identifier,
          display_name: displayName.trim() || identifier,
          email: email.trim() || null,
          role,
          secret,
        });
      } else {
        await store.updateAccount(account.id, {
          display_name: displayName.trim(),
          email: email.trim() || null,
          role,
          secret: secret.trim() || null,
        });
      }
      onDone();
    } catch (thrown) {
      setError(toCommandError(thrown).message);
      setWorking(false);
    }
  }

  return (
    <form onSubmit={(event) => void submit(event)} className="mt-4 flex flex-col gap-3">
      {creating ? (
        <TextField
          label="Identifiant"
          hint="Lettres, chiffres, point, tiret ou souligné."
          value={username}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => setUsername(event.target.value)}
        />
      ) : null}
      <TextField
        label="Nom affiché"
        value={displayName}
        autoComplete="off"
        onChange={(event) => setDisplayName(event.target.value)}
      />
      <TextField
        label="Adresse e-mail (facultatif)"
        type="email"
        value={email}
        autoComplete="off"
        onChange={(event) => setEmail(event.target.value)}
      />
      <SelectField<Role>
        label="Rôle"
        value={role}
        options={ROLE_OPTIONS}
        hint={ROLE_DESCRIPTIONS[role]}
        onValueChange={setRole}
      />
      <TextField
        label={creating ? 'Code ou mot de passe' : 'Nouveau code (facultatif)'}
        hint={CODE_HINT}
        type="password"
        autoComplete="new-password"
        value={secret}
        onChange={(event) => setSecret(event.target.value)}
      />
      {error ? (
        <p role="alert" className="selectable text-[13px] text-danger-ink">
          {error}
        </p>
      ) : null}
      <div className="mt-2 flex justify-end gap-2">
        <DialogClose asChild>
          <Button>Annuler</Button>
        </DialogClose>
        <Button type="submit" variant="primary" disabled={!canSubmit}>
          {creating ? 'Créer le compte' : 'Enregistrer'}
        </Button>
      </div>
    </form>
  );
}

// "Nouveau compte" when `account` is null, else "Modifier le compte".
export function AccountDialog({
  open,
  account,
  onOpenChange,
}: {
  open: boolean;
  account: UserView | null;
  onOpenChange(open: boolean): void;
}) {
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title={account ? 'Modifier le compte' : 'Nouveau compte'}
      description={
        account
          ? 'Laissez le code vide pour le conserver tel quel.'
          : "Le code servira à se connecter et à déverrouiller l'écran."
      }
      className="max-h-[calc(100vh-32px)] overflow-y-auto"
    >
      {open ? (
        <AccountForm
          key={account?.id ?? 'new'}
          account={account}
          onDone={() => onOpenChange(false)}
        />
      ) : null}
    </Dialog>
  );
}
