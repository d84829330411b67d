import { Lock } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Avatar } from '@/components/ui/avatar';
import { Button } from '@/components/ui/button';
import { TextField } from '@/components/ui/field';
import { formatRelative } from '@/lib/formats';
import { useAccounts } from '@/stores/account';

// Covers everything below the title bar while the session is locked.
export function LockScreen() {
  const user = useAccounts((state) => state.currentUser);
  const locked = useAccounts((state) => state.locked);
  const [secret, setSecret] = useState('');
  const [working, setWorking] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!locked) return;
    setSecret('');
    inputRef.current?.focus();
  }, [locked]);

  if (!locked || !user) return null;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (secret.trim() === '' || working) return;
    setWorking(true);
    const ok = await useAccounts.getState().unlock(secret);
    setWorking(false);
    if (!ok) {
      setSecret('');
      inputRef.current?.focus();
    }
  }

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Session verrouillée"
      className="absolute inset-x-0 bottom-0 top-10 z-30 flex items-center justify-center overflow-auto bg-window/95 p-6 backdrop-blur-sm"
    >
      <form
        onSubmit={(event) => void submit(event)}
        className="flex w-full max-w-[340px] flex-col items-center gap-4 text-center"
      >
        <Avatar name={user.display_name} colour={user.avatar_color} size="lg" />
        <div>
          <p className="text-lg font-semibold">{user.display_name}</p>
          <p className="mt-1 flex items-center justify-center gap-1.5 text-[13px] text-muted">
            <Lock size={13} aria-hidden />
            Session verrouillée · les sauvegardes continuent en arrière-plan
          </p>
        </div>
        <TextField
          ref={inputRef}
          className="w-full text-left"
          label="Code ou mot de passe"
          type="password"
          value={secret}
          onChange={(e) => setSecret(e.target.value)}
          autoComplete="current-password"
        />
        {user.is_locked_out && user.locked_until ? (
          <p
            role="alert"
            className="w-full rounded-md bg-warning-soft px-3 py-2 text-[13px] text-ink"
          >
            Trop de tentatives. Réessayez {formatRelative(user.locked_until)}.
          </p>
        ) : null}
        <Button
          type="submit"
          variant="primary"
          className="w-full justify-center"
          disabled={secret.trim() === '' || working}
        >
          Déverrouiller
        </Button>
        <Button variant="ghost" onClick={() => useAccounts.getState().signOut()}>
          Changer de compte
        </Button>
      </form>
    </div>
  );
}
