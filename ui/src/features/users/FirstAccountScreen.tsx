import { CalendarClock, FolderCheck, History } from 'lucide-react';
import { useState, type FormEvent, type ReactNode } from 'react';
import { useNavigate } from '@tanstack/react-router';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { TextField } from '@/components/ui/field';
import { toCommandError } from '@/lib/bridge';
import { useAccounts } from '@/stores/account';

function Point({ icon, title, text }: { icon: ReactNode; title: string; text: string }) {
  return (
    <li className="flex gap-3">
      <span className="mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-accent-soft text-accent-ink">
        {icon}
      </span>
      <div>
        <p className="font-semibold">{title}</p>
        <p className="text-muted">{text}</p>
      </div>
    </li>
  );
}

export function FirstAccountScreen() {
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const [username, setUsername] = useState('');
  const [secret, setSecret] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  const mismatch = confirmation !== '' && confirmation !== secret;
  const valid = username.trim() !== '' && secret.length >= 4 && secret === confirmation;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!valid || working) return;
    setWorking(true);
    setError(null);
    try {
      await useAccounts.getState().createAccount({
        username: username.trim(),
        display_name: name.trim() || username.trim(),
        role: 'admin',
        secret,
      });
      void navigate({ to: '/' });
    } catch (thrown) {
      setError(toCommandError(thrown).message);
    } finally {
      setWorking(false);
    }
  }

  return (
    <main className="flex min-h-full items-center justify-center overflow-auto p-6">
      <div className="grid w-full max-w-[920px] items-center gap-8 md:grid-cols-[1fr_400px]">
        <section className="flex flex-col gap-5">
          <div>
            <h1 className="text-2xl font-semibold tracking-tight">Bienvenue dans Kesto Backup</h1>
            <p className="mt-2 text-muted">
              Vos dossiers sont copiés vers un disque externe ou un partage réseau, en local, sans
              service tiers. Rien ne quitte votre machine.
            </p>
          </div>
          <ul className="flex flex-col gap-4">
            <Point
              icon={<FolderCheck size={16} aria-hidden />}
              title="Choisissez ce qui compte"
              text="Un dossier source, une destination, et le mode de copie qui convient : complet, différentiel, incrémentiel ou miroir."
            />
            <Point
              icon={<CalendarClock size={16} aria-hidden />}
              title="Laissez faire"
              text="Planification à l'heure, au jour ou au mois, et surveillance en continu des dossiers qui bougent."
            />
            <Point
              icon={<History size={16} aria-hidden />}
              title="Retrouvez une version"
              text="Chaque sauvegarde réussie devient une version consultable, vérifiable fichier par fichier."
            />
          </ul>
        </section>
        <Card className="p-5">
          <form
            onSubmit={(event) => void submit(event)}
            className="flex flex-col gap-3.5"
            aria-labelledby="first-account-title"
          >
            <div>
              <h2 id="first-account-title" className="text-lg font-semibold">
                Créer votre compte
              </h2>
              <p className="text-[13px] text-muted">
                Ce compte sert à ouvrir l&apos;application et à verrouiller l&apos;écran sur un
                poste partagé.
              </p>
            </div>
            <TextField
              label="Votre nom"
              value={name}
              onChange={(e) => setName(e.target.value)}
              autoComplete="name"
            />
            <TextField
              label="Identifiant"
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              autoComplete="username"
              autoFocus
            />
            <TextField
              label="Code ou mot de passe"
              type="password"
              value={secret}
              onChange={(e) => setSecret(e.target.value)}
              autoComplete="new-password"
              hint="Quatre caractères minimum. Il est haché en Argon2id et n'est jamais enregistré en clair."
            />
            <TextField
              label="Confirmation"
              type="password"
              value={confirmation}
              onChange={(e) => setConfirmation(e.target.value)}
              autoComplete="new-password"
              error={mismatch ? 'Les deux saisies ne correspondent pas.' : undefined}
            />
            {error ? (
              <p
                role="alert"
                className="selectable rounded-md bg-danger-soft px-3 py-2 text-[13px] text-danger-ink"
              >
                {error}
              </p>
            ) : null}
            <Button
              type="submit"
              variant="primary"
              disabled={!valid || working}
              className="mt-1 justify-center"
            >
              Commencer
            </Button>
          </form>
        </Card>
      </div>
    </main>
  );
}
