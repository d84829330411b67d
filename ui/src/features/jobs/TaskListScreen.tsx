import { useNavigate } from '@tanstack/react-router';
import {
  Eye,
  EyeOff,
  FolderOpen,
  FolderSync,
  HardDrive,
  MoreHorizontal,
  Pencil,
  Play,
  Plus,
  Square,
  Trash2,
} from 'lucide-react';
import { useMemo, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { DataTable, type Column, type RowKey } from '@/components/ui/data-table';
import { SearchField } from '@/components/ui/search-field';
import { FilterTabs } from '@/components/ui/filter-tabs';
import { MenuContent, MenuItem, MenuRoot, MenuSeparator, MenuTrigger } from '@/components/ui/menu';
import { PageHeader } from '@/components/ui/page-header';
import { Skeleton } from '@/components/ui/skeleton';
import { formatCount, formatRelative } from '@/lib/formats';
import { useJobs, useLatestRuns, useWatch } from '@/lib/queries';
import type { BackupJobView } from '@/lib/types';
import { isJobRunning, useBackups } from '@/stores/backup';
import { useRights } from '@/stores/rights';
import { quietly, revealFolder, useTaskFacts } from './actions';
import {
  TASK_TABS,
  inTab,
  isWatched,
  lastRunInstant,
  matchesText,
  sortValue,
  taskStatus,
  type TaskFacts,
  type TaskTab,
} from './list';
import { TaskPanel } from './TaskPanel';

function StatusCell({ job }: { job: BackupJobView }) {
  const status = taskStatus(useTaskFacts(job));
  return <Badge tone={status.tone}>{status.label}</Badge>;
}

function LastCell({ job }: { job: BackupJobView }) {
  const last = lastRunInstant(useTaskFacts(job).latestRun);
  return (
    <span className="tabular block truncate whitespace-nowrap text-muted">
      {last ? formatRelative(last) : 'Jamais'}
    </span>
  );
}

function RowMenu({ job, onDelete }: { job: BackupJobView; onDelete(): void }) {
  const facts = useTaskFacts(job);
  const rights = useRights();
  const navigate = useNavigate();
  const store = useBackups.getState;
  const watching = isWatched(job, facts.watch);
  return (
    <MenuRoot>
      <MenuTrigger asChild>
        <Button variant="ghost" size="icon" aria-label={`Actions pour ${job.name}`}>
          <MoreHorizontal size={16} aria-hidden />
        </Button>
      </MenuTrigger>
      <MenuContent align="end" label={`Actions pour ${job.name}`}>
        {rights.operate ? (
          <>
            {facts.running ? (
              <MenuItem icon={<Square size={13} />} onSelect={() => void store().cancelBackup(job)}>
                Arrêter
              </MenuItem>
            ) : (
              <MenuItem icon={<Play size={14} />} onSelect={() => void store().runBackup(job)}>
                Sauvegarder maintenant
              </MenuItem>
            )}
            <MenuItem
              icon={<Pencil size={14} />}
              onSelect={() =>
                void navigate({
                  to: '/taches/$taskId/modifier',
                  params: { taskId: job.id },
                })
              }
            >
              Modifier
            </MenuItem>
            <MenuItem
              icon={watching ? <EyeOff size={14} /> : <Eye size={14} />}
              onSelect={() => quietly(store().toggleWatch(job))}
            >
              {watching ? 'Arrêter la surveillance' : 'Surveiller le dossier'}
            </MenuItem>
            <MenuSeparator />
          </>
        ) : null}
        <MenuItem
          icon={<FolderOpen size={14} />}
          onSelect={() => void revealFolder(job.source_path)}
        >
          Afficher la source
        </MenuItem>
        <MenuItem
          icon={<HardDrive size={14} />}
          onSelect={() => void revealFolder(job.destination_path)}
        >
          Afficher la destination
        </MenuItem>
        {rights.operate ? (
          <>
            <MenuSeparator />
            <MenuItem icon={<Trash2 size={14} />} disabled={facts.running} onSelect={onDelete}>
              Supprimer
            </MenuItem>
          </>
        ) : null}
      </MenuContent>
    </MenuRoot>
  );
}

function EmptyList({ onCreate }: { onCreate: (() => void) | null }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed border-line px-6 py-12 text-center">
      <FolderSync size={28} aria-hidden className="text-muted" />
      <h2 className="text-[15px] font-semibold">Aucune tâche pour l'instant</h2>
      <p className="max-w-md text-[13px] text-muted">
        Créez une tâche pour désigner un dossier à protéger et l'endroit où le copier.
      </p>
      {onCreate ? (
        <Button variant="primary" className="mt-2" onClick={onCreate}>
          <Plus size={15} aria-hidden />
          Créer une tâche
        </Button>
      ) : null}
    </div>
  );
}

function headerDescription(jobs: BackupJobView[], watched: number): string {
  if (jobs.length === 0) return 'Chaque tâche associe un dossier source à une destination.';
  const enabled = jobs.filter((job) => job.is_enabled).length;
  return `${formatCount(jobs.length)} tâche(s) · ${formatCount(enabled)} active(s) · ${formatCount(watched)} surveillée(s)`;
}

export function TaskListScreen() {
  const { jobs, ready } = useJobs();
  const latestRuns = useLatestRuns(jobs);
  const watch = useWatch();
  const progress = useBackups((state) => state.progress);
  const starting = useBackups((state) => state.starting);
  const rights = useRights();
  const navigate = useNavigate();
  const [tab, setTab] = useState<TaskTab>('all');
  const [text, setText] = useState('');
  const [selected, setSelected] = useState<RowKey[]>([]);
  const [toDelete, setToDelete] = useState<BackupJobView | null>(null);

  const factsOf = useMemo(
    () =>
      (job: BackupJobView): TaskFacts => ({
        running: isJobRunning({ progress, starting }, job),
        latestRun: latestRuns[job.id] ?? null,
        watch: watch[job.id],
      }),
    [latestRuns, watch, progress, starting],
  );

  const shown = jobs.filter((job) => inTab(tab, job, factsOf(job)) && matchesText(job, text));
  const watched = jobs.filter((job) => isWatched(job, watch[job.id])).length;
  const chosen = jobs.filter((job) => selected.includes(job.id));

  const openEditor = (job: BackupJobView) =>
    void navigate({ to: '/taches/$taskId/modifier', params: { taskId: job.id } });
  const askDelete = (job: BackupJobView) => {
    if (rights.operate && !factsOf(job).running) setToDelete(job);
  };
  const newTask = rights.operate ? () => void navigate({ to: '/taches/nouvelle' }) : null;

  const columns: Column<BackupJobView>[] = [
    {
      id: 'name',
      header: 'Nom',
      cell: (job) => (
        <span
          className="line-clamp-2 whitespace-normal font-medium leading-5 [overflow-wrap:anywhere]"
          title={job.name}
        >
          {job.name}
        </span>
      ),
      sortValue: (job) => sortValue('name', job, factsOf(job)),
    },
    {
      id: 'status',
      header: 'État',
      cell: (job) => <StatusCell job={job} />,
      sortValue: (job) => sortValue('status', job, factsOf(job)),
      className: 'w-[104px]',
    },
    {
      id: 'last',
      header: 'Dernière',
      cell: (job) => <LastCell job={job} />,
      sortValue: (job) => sortValue('last', job, factsOf(job)),
      className: 'w-[92px] xl:w-[120px]',
    },
    {
      id: 'next',
      header: 'Prochaine',
      cell: (job) => (
        <span className="tabular block truncate whitespace-nowrap text-muted">
          {job.is_enabled && job.next_run_at ? formatRelative(job.next_run_at) : '—'}
        </span>
      ),
      sortValue: (job) => sortValue('next', job, factsOf(job)),
      className: 'w-[92px] xl:w-[120px]',
    },
  ];

  return (
    <div className="flex h-full min-h-0 flex-col gap-4 p-4 xl:p-6">
      <PageHeader
        title="Tâches de sauvegarde"
        description={headerDescription(jobs, watched)}
        actions={
          newTask ? (
            <Button variant="primary" onClick={newTask}>
              <Plus size={15} aria-hidden />
              Nouvelle tâche
            </Button>
          ) : null
        }
      />
      {!ready ? (
        <div className="flex flex-col gap-2" aria-busy="true" aria-label="Chargement">
          <Skeleton className="h-8 w-80" />
          <Skeleton className="h-10" />
          <Skeleton className="h-10" />
          <Skeleton className="h-10" />
        </div>
      ) : jobs.length === 0 ? (
        <EmptyList onCreate={newTask} />
      ) : (
        <>
          <div className="flex flex-wrap items-center gap-3">
            <FilterTabs<TaskTab>
              label="Filtrer les tâches"
              value={tab}
              options={TASK_TABS}
              onValueChange={setTab}
            />
            <SearchField
              value={text}
              onChange={setText}
              placeholder="Filtrer par nom ou par dossier…"
              className="min-w-[200px] flex-1"
              inputClassName="h-8"
            />
          </div>
          <div className="flex min-h-0 flex-1 gap-3 xl:gap-4">
            <div className="min-h-0 min-w-0 flex-1 overflow-auto rounded-lg border border-line bg-surface">
              {shown.length === 0 ? (
                <p className="px-4 py-10 text-center text-[13px] text-muted">
                  Aucune tâche ne correspond à ce filtre.
                </p>
              ) : (
                <DataTable
                  label="Tâches"
                  rows={shown}
                  columns={columns}
                  rowKey={(job) => job.id}
                  selected={selected}
                  onSelectedChange={setSelected}
                  onOpen={openEditor}
                  onDeleteKey={(rows) => {
                    if (rows.length === 1) askDelete(rows[0]!);
                  }}
                  rowMenu={(job) => <RowMenu job={job} onDelete={() => askDelete(job)} />}
                />
              )}
            </div>
            <aside
              aria-label="Détails de la tâche"
              className="min-h-0 w-[220px] shrink-0 overflow-auto xl:w-[288px] rounded-lg border border-line bg-surface"
            >
              {chosen.length === 1 ? (
                <TaskPanel
                  job={chosen[0]!}
                  onEdit={() => openEditor(chosen[0]!)}
                  onDelete={() => askDelete(chosen[0]!)}
                />
              ) : (
                <p className="p-4 text-[13px] text-muted">
                  {chosen.length > 1
                    ? `${formatCount(chosen.length)} tâches sélectionnées.`
                    : 'Sélectionnez une tâche pour voir ses détails. Double-cliquez pour la modifier.'}
                </p>
              )}
            </aside>
          </div>
        </>
      )}
      <ConfirmDialog
        open={toDelete !== null}
        onOpenChange={(open) => !open && setToDelete(null)}
        title={`Supprimer « ${toDelete?.name ?? ''} » ?`}
        description="Les fichiers déjà copiés restent sur la destination. Seules la tâche et son historique sont retirés."
        confirmLabel="Supprimer"
        onConfirm={() => {
          const job = toDelete;
          setToDelete(null);
          if (job) {
            setSelected((keys) => keys.filter((key) => key !== job.id));
            quietly(useBackups.getState().deleteJob(job));
          }
        }}
      />
    </div>
  );
}
