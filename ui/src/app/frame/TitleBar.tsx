import { Copy, LogOut, Lock, Minus, Settings, Square, Users, X } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { Avatar } from '@/components/ui/avatar';
import { cn } from '@/components/ui/cn';
import {
  MenuContent,
  MenuItem,
  MenuLabel,
  MenuRadioGroup,
  MenuRadioItem,
  MenuRoot,
  MenuSeparator,
  MenuTrigger,
} from '@/components/ui/menu';
import { keyHint } from '@/components/ui/shortcut';
import { events } from '@/lib/api';
import { transport } from '@/lib/bridge';
import { ROLE_LABELS } from '@/lib/labels';
import type { Theme } from '@/lib/types';
import { useAccounts } from '@/stores/account';
import { useRights } from '@/stores/rights';
import { useSettings } from '@/stores/settings';
import { useFrameActions } from '../actions';
import { Logo } from '@/components/ui/logo';

export function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const ops = transport().window;
    if (!ops) return;
    ops
      .isMaximized()
      .then(setMaximized)
      .catch(() => undefined);
    return events.windowMaximized((payload) => setMaximized(payload.maximized));
  }, []);
  return maximized;
}

const menuButton =
  'h-7 rounded-md px-2.5 text-[13px] text-ink hover:bg-ink/10 data-[state=open]:bg-ink/10';

// While the screen is locked the menu still says who is signed in, and offers only to sign out:
// everything else lies behind the lock.
function UserMenu() {
  const user = useAccounts((state) => state.currentUser);
  const locked = useAccounts((state) => state.locked);
  const actions = useFrameActions();
  if (!user) return null;
  return (
    <MenuRoot>
      <MenuTrigger className="flex h-8 items-center gap-2 rounded-md px-1.5 hover:bg-ink/10 data-[state=open]:bg-ink/10">
        <Avatar name={user.display_name} colour={user.avatar_color} size="sm" />
        <span className="max-w-[160px] truncate text-[13px] font-medium">
          <span className="sr-only">Compte : </span>
          {user.display_name}
        </span>
      </MenuTrigger>
      <MenuContent label="Compte">
        <MenuLabel className="flex flex-col gap-0.5 text-ink">
          <span className="font-medium">{user.display_name}</span>
          <span className="text-muted">{user.email ?? `@${user.username}`}</span>
          <span className="text-muted">{ROLE_LABELS[user.role]}</span>
        </MenuLabel>
        <MenuSeparator />
        {locked ? null : (
          <>
            <MenuItem icon={<Users size={14} />} onSelect={actions.openAccounts}>
              Gérer les comptes
            </MenuItem>
            <MenuItem icon={<Settings size={14} />} onSelect={actions.openSettings}>
              Réglages
            </MenuItem>
            <MenuItem icon={<Lock size={14} />} onSelect={actions.lock}>
              Verrouiller l&apos;écran
            </MenuItem>
          </>
        )}
        <MenuItem icon={<LogOut size={14} />} onSelect={actions.signOut}>
          Fermer la session
        </MenuItem>
      </MenuContent>
    </MenuRoot>
  );
}

export function ThemeChoices() {
  const theme = useSettings((state) => state.settings.theme);
  const actions = useFrameActions();
  return (
    <MenuRadioGroup value={theme} onValueChange={(value) => actions.setTheme(value as Theme)}>
      <MenuRadioItem value="system">Suivre le système</MenuRadioItem>
      <MenuRadioItem value="light">Clair</MenuRadioItem>
      <MenuRadioItem value="dark">Sombre</MenuRadioItem>
    </MenuRadioGroup>
  );
}

function AppMenus() {
  const actions = useFrameActions();
  const rights = useRights();
  return (
    <nav aria-label="Menus" className="flex items-center gap-0.5">
      <MenuRoot>
        <MenuTrigger className={menuButton}>Fichier</MenuTrigger>
        <MenuContent label="Fichier">
          {rights.operate ? (
            <>
              <MenuItem onSelect={actions.newTask} shortcut={keyHint('N')}>
                Nouvelle tâche
              </MenuItem>
              <MenuItem onSelect={actions.runDueJobs}>Lancer les sauvegardes dues</MenuItem>
              <MenuSeparator />
            </>
          ) : null}
          <MenuItem onSelect={actions.lock} shortcut={keyHint('L')}>
            Verrouiller la session
          </MenuItem>
          <MenuItem onSelect={actions.openSettings} shortcut={keyHint(',')}>
            Réglages
          </MenuItem>
          <MenuSeparator />
          <MenuItem onSelect={actions.quit}>Quitter</MenuItem>
        </MenuContent>
      </MenuRoot>
      <MenuRoot>
        <MenuTrigger className={menuButton}>Affichage</MenuTrigger>
        <MenuContent label="Affichage">
          <MenuItem onSelect={actions.togglePalette} shortcut={keyHint('K')}>
            Palette de commandes
          </MenuItem>
          <MenuItem onSelect={actions.refresh} shortcut="F5">
            Actualiser
          </MenuItem>
          <MenuItem onSelect={actions.toggleSidebar} shortcut={keyHint('B')}>
            Barre latérale
          </MenuItem>
          <MenuSeparator />
          <ThemeChoices />
        </MenuContent>
      </MenuRoot>
    </nav>
  );
}

function WindowButtons({ maximized }: { maximized: boolean }) {
  const ops = transport().window;
  if (!ops) return null;
  const button =
    'flex h-10 w-11 items-center justify-center text-ink hover:bg-ink/10 focus-visible:outline-offset-[-2px]';
  return (
    <div className="flex items-center">
      <button
        type="button"
        className={button}
        aria-label="Réduire"
        title="Réduire"
        onClick={() => void ops.minimize()}
      >
        <Minus size={15} aria-hidden />
      </button>
      <button
        type="button"
        className={button}
        aria-label={maximized ? 'Restaurer' : 'Agrandir'}
        title={maximized ? 'Restaurer' : 'Agrandir'}
        onClick={() => void ops.toggleMaximize()}
      >
        {maximized ? <Copy size={13} aria-hidden /> : <Square size={13} aria-hidden />}
      </button>
      <button
        type="button"
        className={cn(button, 'hover:bg-danger hover:text-white')}
        aria-label="Fermer"
        title="Fermer"
        onClick={() => void ops.close()}
      >
        <X size={16} aria-hidden />
      </button>
    </div>
  );
}

// Pressing on the bar itself (not on one of its controls) moves the window.
function startMove(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  if ((event.target as HTMLElement).closest('button, a, input, [role="menu"]')) return;
  void transport().window?.startMove();
}

function toggleMaximize(event: MouseEvent<HTMLElement>) {
  if ((event.target as HTMLElement).closest('button, a, input')) return;
  void transport().window?.toggleMaximize();
}

export function TitleBar({ maximized }: { maximized: boolean }) {
  const signedIn = useAccounts((state) => state.currentUser !== null);
  const locked = useAccounts((state) => state.locked);
  return (
    <header
      className="flex h-10 shrink-0 items-center gap-2 border-b border-line bg-sunken pl-2"
      onMouseDown={startMove}
      onDoubleClick={toggleMaximize}
    >
      {signedIn ? (
        <UserMenu />
      ) : (
        <div className="flex items-center gap-2 px-1.5">
          <Logo size={20} />
          <span className="text-[13px] font-semibold">Kesto Backup</span>
        </div>
      )}
      {signedIn && !locked ? <AppMenus /> : null}
      <div className="h-full flex-1" />
      <WindowButtons maximized={maximized} />
    </header>
  );
}
