import * as RadixDialog from '@radix-ui/react-dialog';
import { Command } from 'cmdk';
import {
  Eye,
  EyeOff,
  FolderOpen,
  FolderSync,
  HardDrive,
  Lock,
  Play,
  Plus,
  RotateCcw,
  ScrollText,
  Square,
} from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { revealFolder } from '@/features/jobs/actions';
import type { BackupJobView } from '@/lib/types';
import { useJobs, useWatch } from '@/lib/queries';
import { isJobRunning, useBackups } from '@/stores/backup';
import { useAccounts } from '@/stores/account';
import { useRights } from '@/stores/rights';
import { askTaskFor, useUi, type TaskScreen } from '@/stores/ui';
import { useFrameActions } from '../actions';
import { NAV_GROUPS } from '../navigation';
import { paletteScore } from './palette-search';

const groupClass =
  'px-1 pb-1 [&_[cmdk-group-heading]]:px-2 [&_[cmdk-group-heading]]:pb-1 [&_[cmdk-group-heading]]:pt-2 ' +
  '[&_[cmdk-group-heading]]:text-[11px] [&_[cmdk-group-heading]]:font-semibold [&_[cmdk-group-heading]]:uppercase ' +
  '[&_[cmdk-group-heading]]:tracking-wider [&_[cmdk-group-heading]]:text-muted';

function Item({
  value,
  keywords,
  onSelect,
  icon,
  children,
  hint,
}: {
  value: string;
  keywords?: string[];
  onSelect(): void;
  icon: ReactNode;
  children: ReactNode;
  hint?: string;
}) {
  return (
    <Command.Item
      value={value}
      keywords={keywords}
      onSelect={onSelect}
      className="flex h-9 cursor-default items-center gap-2.5 rounded-md px-2 text-[13px] data-[selected=true]:bg-accent-soft"
    >
      <span className="flex w-4 justify-center text-muted">{icon}</span>
      <span className="truncate">{children}</span>
      {hint ? <span className="ml-auto truncate text-xs text-muted">{hint}</span> : null}
    </Command.Item>
  );
}

interface TaskAction {
  key: string;
  label: string;
  icon: ReactNode;
  run(): void;
}

// What the task list offers for a job, deletion aside (it asks for confirmation on its screen),
// and the screens that show the job's versions and journal. Running and watching are left to
// the groups "Sauvegarder maintenant" and "Surveillance" for the jobs these already list.
function taskActions(
  job: BackupJobView,
  facts: { running: boolean; watching: boolean; operate: boolean },
  goTo: (to: string) => void,
): TaskAction[] {
  const store = useBackups.getState;
  const openOn = (screen: TaskScreen, to: string) => () => {
    askTaskFor(screen, job.id);
    goTo(to);
  };
  const operate: TaskAction[] = facts.operate
    ? [
        facts.running
          ? {
              key: 'stop',
              label: 'Arrêter',
              icon: <Square size={13} aria-hidden />,
              run: () => void store().cancelBackup(job),
            }
          : {
              key: 'run',
              label: 'Sauvegarder maintenant',
              icon: <Play size={15} aria-hidden />,
              run: () => void store().runBackup(job),
            },
        {
          key: 'watch',
          label: facts.watching ? 'Arrêter la surveillance' : 'Surveiller le dossier',
          icon: facts.watching ? <EyeOff size={15} aria-hidden /> : <Eye size={15} aria-hidden />,
          run: () =>
            void store()
              .toggleWatch(job)
              .catch(() => undefined),
        },
      ]
    : [];
  return [
    ...operate,
    {
      key: 'restore',
      label: 'Restaurer une version',
      icon: <RotateCcw size={15} aria-hidden />,
      run: openOn('restore', '/restauration'),
    },
    {
      key: 'log',
      label: 'Voir le journal',
      icon: <ScrollText size={15} aria-hidden />,
      run: openOn('log', '/journal'),
    },
    {
      key: 'source',
      label: 'Afficher la source',
      icon: <FolderOpen size={15} aria-hidden />,
      run: () => void revealFolder(job.source_path),
    },
    {
      key: 'destination',
      label: 'Afficher la destination',
      icon: <HardDrive size={15} aria-hidden />,
      run: () => void revealFolder(job.destination_path),
    },
  ];
}

// Every task, found by its name, then its actions: shown once something is typed, so that the
// palette reaches each of many tasks without listing them all at first.
function TaskGroup({
  act,
  listedAbove,
}: {
  act(action: () => void): () => void;
  listedAbove: Set<number>;
}) {
  const rights = useRights();
  const actions = useFrameActions();
  const backups = useBackups();
  const { jobs } = useJobs();
  const watch = useWatch();
  return (
    <Command.Group heading="Tâches" className={groupClass}>
      {jobs.map((job) => {
        const facts = {
          running: isJobRunning(backups, job),
          watching: watch[job.id]?.running ?? job.is_watching,
          operate: rights.operate && !listedAbove.has(job.id),
        };
        return [
          <Item
            key={`task-${job.id}`}
            value={`task ${job.id}`}
            keywords={[job.name]}
            onSelect={act(() => actions.goTo(`/taches/${job.id}/modifier`))}
            icon={<FolderSync size={15} aria-hidden />}
            hint={rights.operate ? 'Modifier' : 'Consulter'}
          >
            {job.name}
          </Item>,
          ...taskActions(job, facts, actions.goTo).map((action) => (
            <Item
              key={`task-${job.id}-${action.key}`}
              value={`task ${job.id} ${action.key}`}
              keywords={[action.label, job.name]}
              onSelect={act(action.run)}
              icon={action.icon}
            >
              {`${action.label} · ${job.name}`}
            </Item>
          )),
        ];
      })}
    </Command.Group>
  );
}

export function Palette() {
  const open = useUi((state) => state.paletteOpen);
  const [search, setSearch] = useState('');
  // Each opening starts from an empty search.
  useEffect(() => {
    if (!open) setSearch('');
  }, [open]);
  const signedIn = useAccounts((state) => state.currentUser !== null);
  const rights = useRights();
  const actions = useFrameActions();
  const backups = useBackups();
  const { jobs } = useJobs();
  const watch = useWatch();
  const idle = jobs.filter((job) => !isJobRunning(backups, job)).slice(0, 8);

  const act = (action: () => void) => () => {
    useUi.getState().setPaletteOpen(false);
    action();
  };

  return (
    <RadixDialog.Root open={open} onOpenChange={(next) => useUi.getState().setPaletteOpen(next)}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <RadixDialog.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-[12vh] z-50 w-[min(560px,calc(100vw-32px))] -translate-x-1/2 overflow-hidden rounded-xl border border-line bg-raised shadow-2xl focus:outline-none"
        >
          <RadixDialog.Title className="sr-only">Recherche et actions</RadixDialog.Title>
          <Command
            label="Recherche et actions"
            loop
            filter={(_value, typed, keywords) => paletteScore(typed, keywords)}
          >
            <Command.Input
              autoFocus
              value={search}
              onValueChange={setSearch}
              placeholder="Rechercher une page, une tâche, une action…"
              aria-label="Rechercher une page, une tâche, une action…"
              className="h-12 w-full border-b border-line bg-transparent px-4 text-[14px] text-ink outline-none placeholder:text-muted"
            />
            <Command.List className="max-h-[min(420px,60vh)] overflow-y-auto p-1">
              <Command.Empty className="px-4 py-6 text-center text-muted">
                Aucun résultat.
              </Command.Empty>
              {NAV_GROUPS.map((group) => (
                <Command.Group key={group.label} heading={group.label} className={groupClass}>
                  {group.entries.map((entry) => {
                    const Icon = entry.icon;
                    return (
                      <Item
                        key={entry.to}
                        value={`page ${entry.label}`}
                        keywords={[entry.label, entry.subtitle]}
                        onSelect={act(() => actions.goTo(entry.to))}
                        icon={<Icon size={15} aria-hidden />}
                        hint={entry.subtitle}
                      >
                        {entry.label}
                      </Item>
                    );
                  })}
                </Command.Group>
              ))}
              <Command.Group heading="Actions" className={groupClass}>
                {rights.operate ? (
                  <Item
                    value="action Nouvelle tâche"
                    keywords={['Nouvelle tâche']}
                    onSelect={act(actions.newTask)}
                    icon={<Plus size={15} aria-hidden />}
                  >
                    Nouvelle tâche
                  </Item>
                ) : null}
                {signedIn ? (
                  <Item
                    value="action Verrouiller la session"
                    keywords={['Verrouiller la session']}
                    onSelect={act(actions.lock)}
                    icon={<Lock size={15} aria-hidden />}
                  >
                    Verrouiller la session
                  </Item>
                ) : null}
              </Command.Group>
              {rights.operate && idle.length > 0 ? (
                <>
                  <Command.Group heading="Sauvegarder maintenant" className={groupClass}>
                    {idle.map((job) => (
                      <Item
                        key={job.id}
                        value={`run ${job.id} ${job.name}`}
                        keywords={[job.name]}
                        onSelect={act(() => void useBackups.getState().runBackup(job))}
                        icon={<Play size={15} aria-hidden />}
                      >
                        {job.name}
                      </Item>
                    ))}
                  </Command.Group>
                  <Command.Group heading="Surveillance" className={groupClass}>
                    {idle.map((job) => {
                      const watching = watch[job.id]?.running ?? job.is_watching;
                      const label = `${watching ? 'Arrêter la surveillance' : 'Surveiller'} · ${job.name}`;
                      return (
                        <Item
                          key={job.id}
                          value={`watch ${job.id} ${label}`}
                          keywords={[label]}
                          onSelect={act(
                            () =>
                              void useBackups
                                .getState()
                                .toggleWatch(job)
                                .catch(() => undefined),
                          )}
                          icon={
                            watching ? (
                              <EyeOff size={15} aria-hidden />
                            ) : (
                              <Eye size={15} aria-hidden />
                            )
                          }
                        >
                          {label}
                        </Item>
                      );
                    })}
                  </Command.Group>
                </>
              ) : null}
              {search.trim() !== '' ? (
                <TaskGroup
                  act={act}
                  listedAbove={new Set(rights.operate ? idle.map((job) => job.id) : [])}
                />
              ) : null}
            </Command.List>
          </Command>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
