import { useRouterState } from '@tanstack/react-router';
import { ChevronRight, Lock, Monitor, Moon, PanelLeft, RefreshCw, Search, Sun } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { MenuContent, MenuRoot, MenuTrigger } from '@/components/ui/menu';
import { keyHint } from '@/components/ui/shortcut';
import { Tooltip } from '@/components/ui/tooltip';
import { useSettings } from '@/stores/settings';
import { sidebarShown, useUi } from '@/stores/ui';
import { useFrameActions } from '../actions';
import { breadcrumb } from '../navigation';
import { ThemeChoices } from './TitleBar';

export function TopBar() {
  const path = useRouterState({ select: (state) => state.location.pathname });
  const theme = useSettings((state) => state.settings.theme);
  const actions = useFrameActions();
  const sidebarOpen = useUi(sidebarShown);
  const trail = breadcrumb(path);
  const ThemeIcon = theme === 'dark' ? Moon : theme === 'light' ? Sun : Monitor;
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-line bg-window px-3">
      <Tooltip content="Barre latérale">
        <Button
          variant="ghost"
          size="icon"
          aria-label="Barre latérale"
          aria-expanded={sidebarOpen}
          onClick={actions.toggleSidebar}
        >
          <PanelLeft size={16} aria-hidden />
        </Button>
      </Tooltip>
      <nav aria-label="Fil d'Ariane" className="flex min-w-0 items-center gap-1 text-[13px]">
        {trail.map((part, index) => (
          <span key={part} className="flex min-w-0 items-center gap-1">
            {index > 0 ? <ChevronRight size={14} aria-hidden className="text-muted" /> : null}
            <span
              className={
                index === trail.length - 1 ? 'truncate font-semibold' : 'truncate text-muted'
              }
              aria-current={index === trail.length - 1 ? 'page' : undefined}
            >
              {part}
            </span>
          </span>
        ))}
      </nav>
      <div className="flex-1" />
      <button
        type="button"
        onClick={actions.togglePalette}
        className="flex h-8 min-w-0 max-w-[340px] flex-1 items-center gap-2 rounded-md border border-line bg-surface px-2.5 text-[13px] text-muted hover:bg-raised"
      >
        <Search size={14} aria-hidden className="shrink-0" />
        <span className="truncate">Rechercher une page, une tâche, une action…</span>
        <kbd className="ml-auto shrink-0 rounded border border-line px-1 text-[11px] font-sans">
          {keyHint('K')}
        </kbd>
      </button>
      <Tooltip content="Actualiser les données">
        <Button variant="ghost" size="icon" aria-label="Actualiser" onClick={actions.refresh}>
          <RefreshCw size={16} aria-hidden />
        </Button>
      </Tooltip>
      <MenuRoot>
        <Tooltip content="Thème">
          <MenuTrigger asChild>
            <Button variant="ghost" size="icon" aria-label="Thème">
              <ThemeIcon size={16} aria-hidden />
            </Button>
          </MenuTrigger>
        </Tooltip>
        <MenuContent align="end" label="Thème">
          <ThemeChoices />
        </MenuContent>
      </MenuRoot>
      <Tooltip content="Verrouiller la session">
        <Button variant="ghost" size="icon" aria-label="Verrouiller" onClick={actions.lock}>
          <Lock size={16} aria-hidden />
        </Button>
      </Tooltip>
    </div>
  );
}
