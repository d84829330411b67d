import { useRef, useState, type FormEvent } from 'react';
import { Avatar } from '@/components/ui/avatar';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { cn } from '@/components/ui/cn';
import { TextField } from '@/components/ui/field';
import { formatRelative } from '@/lib/formats';
import { useAccounts } from '@/stores/account';
import { Logo } from '@/components/ui/logo';

export function SignInScreen() {
  const users = useAccounts((state) => state.users);
  const single = users.length === 1 ? users[0] : undefined;
  const [chosen, setChosen] = useState('');
  const [secret, setSecret] = useState('');
  const [working, setWorking] = useState(false);
  const secretRef = useRef<HTMLInputElement>(null);
  const username = single ? single.username : chosen;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (username.trim() === '' || secret === '' || working) return;
    setWorking(true);
    const ok = await useAccounts.getState().signIn(username, secret);
    setWorking(false);
    if (!ok) {
      setSecret('');
      secretRef.current?.focus();
    }
  }

  return (
    <main className="flex min-h-full flex-col items-center justify-center gap-3 overflow-auto p-4">
      <div className="flex w-full max-w-[400px] flex-col">
        <Card className="p-5">
          <div className="mb-4 flex flex-col items-center gap-1.5 text-center">
            <Logo size={32} />
            <h1 className="text-xl font-semibold">Kesto Backup</h1>
            <p className="text-muted">Connectez-vous pour accéder à vos sauvegardes.</p>
          </div>
          {single ? (
            <div className="mb-4 flex items-center gap-3 rounded-lg border border-line bg-sunken p-3">
              <Avatar name={single.display_name} colour={single.avatar_color} />
              <div className="min-w-0">
                <p className="truncate font-medium">{single.display_name}</p>
                <p className="truncate text-xs text-muted">@{single.username}</p>
              </div>
            </div>
          ) : null}
          {users.length > 1 ? (
            <fieldset className="mb-4">
              <legend className="mb-2 text-[13px] font-medium">Choisir un compte</legend>
              <div className="flex max-h-[180px] flex-col gap-1 overflow-y-auto">
                {users.map((user) => (
                  <button
                    key={user.id}
                    type="button"
                    aria-pressed={chosen === user.username}
                    onClick={() => {
                      setChosen(user.username);
                      secretRef.current?.focus();
                    }}
                    className={cn(
                      'flex items-center gap-3 rounded-lg border px-3 py-2 text-left',
                      chosen === user.username
                        ? 'border-accent bg-accent-soft'
                        : 'border-line hover:bg-sunken',
                    )}
                  >
                    <Avatar name={user.display_name} colour={user.avatar_color} size="sm" />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-[13px] font-medium">
                        {user.display_name}
                      </span>
                      <span className="block truncate text-xs text-muted">
                        {user.last_login_at
                          ? `Vu ${formatRelative(user.last_login_at)}`
                          : 'Jamais connecté'}
                      </span>
                    </span>
                  </button>
                ))}
              </div>
            </fieldset>
          ) : null}
          <form onSubmit={(event) => void submit(event)} className="flex flex-col gap-3">
            {single ? null : (
              <TextField
                label="Identifiant"
                value={chosen}
                onChange={(e) => setChosen(e.target.value)}
                autoComplete="username"
                autoFocus
              />
            )}
            <TextField
              ref={secretRef}
              label="Code ou mot de passe"
              type="password"
              value={secret}
              onChange={(e) => setSecret(e.target.value)}
              autoComplete="current-password"
              autoFocus={Boolean(single)}
            />
            <Button
              type="submit"
              variant="primary"
              className="justify-center"
              disabled={username.trim() === '' || secret === '' || working}
            >
              {working ? 'Vérification…' : 'Se connecter'}
            </Button>
          </form>
        </Card>
      </div>
      <p className="max-w-[600px] text-center text-[13px] text-muted">
        Les sauvegardes planifiées et la surveillance continuent même lorsque personne n&apos;est
        connecté.
      </p>
    </main>
  );
}
