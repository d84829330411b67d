// The live part of the backups: the progress of running jobs, the runs asked for that have not
// started yet, the job an action holds, the error banner and a mass deletion awaiting the user's
// word. What the back end keeps (jobs, watch status, overview, logs, runs) lives in the query
// cache (lib/queries.ts); the actions and events here mark what they change there as stale.
import { create } from 'zustand';
import { api, events } from '@/lib/api';
import { isSessionRequired, toCommandError } from '@/lib/bridge';
import { formatBytes, formatCount } from '@/lib/formats';
import {
  AFTER_A_RUN,
  invalidate,
  isBannerQuery,
  queryClient,
  queryKeys,
  useJobs,
} from '@/lib/queries';
import type {
  BackupJobView,
  BackupProgress,
  DashboardOverview,
  SaveBackupJobRequest,
  WatchStatus,
} from '@/lib/types';
import { notify, useMessages } from './messages';

interface BackupState {
  progress: Record<number, BackupProgress>;
  // Runs asked for whose first news has not come back yet.
  starting: Record<number, true>;
  busyJobId: number | null;
  error: string | null;
  // A mirror run that stopped before deleting many files, waiting for the user's word.
  deletionsToConfirm: DeletionsToConfirm | null;
  runBackup(job: BackupJobView, confirmDeletions?: number): Promise<void>;
  dismissDeletions(): void;
  cancelBackup(job: BackupJobView): Promise<void>;
  createJob(payload: SaveBackupJobRequest): Promise<BackupJobView>;
  updateJob(jobId: number, payload: SaveBackupJobRequest): Promise<BackupJobView>;
  deleteJob(job: BackupJobView): Promise<void>;
  setEnabled(job: BackupJobView, enabled: boolean): Promise<void>;
  toggleWatch(job: BackupJobView): Promise<void>;
  dismissError(): void;
}

export interface DeletionsToConfirm {
  job: BackupJobView;
  count: number;
  message: string;
}

// The count that a stopped mirror run gives in its message ("… supprimerait 40 fichier(s) …").
export function deletionCount(message: string): number | null {
  const found = /supprimerait (\d+) fichier/.exec(message);
  return found ? Number(found[1]) : null;
}

function without<T>(record: Record<number, T>, key: number): Record<number, T> {
  const copy = { ...record };
  delete copy[key];
  return copy;
}

// What creating, changing or deleting a job may change: the destinations and storage figures
// count the folders jobs write into, and a deleted job takes its versions along.
const JOB_CHANGES = [
  queryKeys.jobs,
  queryKeys.watch,
  queryKeys.overview,
  queryKeys.logs,
  queryKeys.latestRuns,
  queryKeys.storage,
  queryKeys.destinations,
  queryKeys.restorePoints,
  queryKeys.activity,
] as const;

function afterRun(jobId: number) {
  return invalidate(...AFTER_A_RUN, queryKeys.latestRun(jobId));
}

export const useBackups = create<BackupState>((set, get) => {
  // Runs an action other than run and stop: its job is busy meanwhile, a failure sets the banner.
  async function busyAction<T>(jobId: number | null, action: () => Promise<T>): Promise<T> {
    set({ busyJobId: jobId });
    try {
      return await action();
    } catch (thrown) {
      const error = toCommandError(thrown);
      set({ error: error.message });
      throw error;
    } finally {
      set({ busyJobId: null });
    }
  }

  return {
    progress: {},
    starting: {},
    busyJobId: null,
    error: null,
    deletionsToConfirm: null,

    dismissDeletions() {
      set({ deletionsToConfirm: null });
    },

    async runBackup(job, confirmDeletions) {
      const id = `run-${job.id}`;
      notify.progress(id, 'Sauvegarde en cours…', job.name);
      set({ starting: { ...get().starting, [job.id]: true } });
      void invalidate(queryKeys.jobs, queryKeys.overview);
      try {
        const run = await api.runBackup(job.id, confirmDeletions);
        const s = run.summary;
        notify.success(
          'Sauvegarde terminée',
          `${formatCount(s.files_copied)} fichier(s) copié(s) · ${formatBytes(s.bytes_copied)} · ${formatCount(s.files_skipped)} inchangé(s)`,
          id,
        );
        set({ starting: without(get().starting, job.id) });
        await afterRun(job.id);
      } catch (thrown) {
        const error = toCommandError(thrown);
        set({ starting: without(get().starting, job.id) });
        await afterRun(job.id);
        const count = error.code === 'mass_deletion' ? deletionCount(error.message) : null;
        if (error.code === 'canceled') {
          notify.info('Sauvegarde interrompue', job.name, id);
        } else if (count !== null) {
          useMessages.getState().clear(id);
          set({ deletionsToConfirm: { job, count, message: error.message } });
        } else {
          useMessages.getState().clear(id);
          set({ error: error.message });
          notify.error('Échec de la sauvegarde', error.message);
        }
      }
    },

    async cancelBackup(job) {
      try {
        await api.cancelBackup(job.id);
        notify.info('Arrêt demandé', "La sauvegarde s'arrêtera après le fichier en cours.");
      } catch (thrown) {
        notify.error('Arrêt impossible', toCommandError(thrown).message);
      }
      await invalidate(queryKeys.jobs, queryKeys.overview);
    },

    async createJob(payload) {
      const job = await busyAction(null, () => api.createBackupJob(payload));
      notify.success(
        'Tâche créée',
        `« ${job.name} » est prête. Lancez une première sauvegarde pour vérifier.`,
      );
      await invalidate(...JOB_CHANGES);
      return job;
    },

    async updateJob(jobId, payload) {
      const job = await busyAction(jobId, () => api.updateBackupJob(jobId, payload));
      notify.success('Tâche enregistrée', `« ${job.name} »`);
      await invalidate(...JOB_CHANGES);
      return job;
    },

    async deleteJob(job) {
      await busyAction(job.id, () => api.deleteBackupJob(job.id));
      notify.success('Tâche supprimée', `« ${job.name} » a été retirée.`);
      await invalidate(...JOB_CHANGES);
    },

    async setEnabled(job, enabled) {
      await busyAction(job.id, () => api.setBackupJobEnabled(job.id, enabled));
      await invalidate(queryKeys.jobs, queryKeys.overview, queryKeys.logs);
    },

    async toggleWatch(job) {
      const watching =
        queryClient
          .getQueryData<WatchStatus[]>(queryKeys.watch)
          ?.find((status) => status.job_id === job.id)?.running ?? job.is_watching;
      await busyAction(job.id, () =>
        watching ? api.stopWatchJob(job.id) : api.startWatchJob(job.id),
      );
      if (watching) {
        notify.success(
          'Surveillance arrêtée',
          'Les modifications ne sont plus détectées automatiquement.',
        );
      } else {
        notify.success('Surveillance activée', 'Les modifications du dossier seront signalées.');
      }
      await invalidate(queryKeys.watch, queryKeys.jobs, queryKeys.overview, queryKeys.logs);
    },

    dismissError() {
      set({ error: null });
    },
  };
});

// Starts every job that is due now; `nothingDue` is what the caller says when none is.
export async function runDueJobs(nothingDue: string) {
  try {
    const count = await api.runDueJobsNow();
    if (count > 0) notify.success(`${formatCount(count)} sauvegarde(s) lancée(s)`);
    else notify.info(nothingDue);
  } catch (thrown) {
    notify.error('Lancement impossible', toCommandError(thrown).message);
  }
  await invalidate(queryKeys.jobs, queryKeys.overview, queryKeys.logs);
}

// True while the job runs, has news of a run, or has just been asked to run.
export function isJobRunning(
  state: Pick<BackupState, 'progress' | 'starting'>,
  job: BackupJobView,
): boolean {
  return job.is_running || job.id in state.progress || job.id in state.starting;
}

export function runningJobs(
  state: Pick<BackupState, 'progress' | 'starting'>,
  jobs: BackupJobView[],
): BackupJobView[] {
  return jobs.filter((job) => isJobRunning(state, job));
}

// The jobs running now, as the frame shows them.
export function useRunningJobs(): BackupJobView[] {
  const { jobs } = useJobs();
  const progress = useBackups((state) => state.progress);
  const starting = useBackups((state) => state.starting);
  return runningJobs({ progress, starting }, jobs);
}

// The cached jobs, for actions outside a screen.
export function cachedJobs(): BackupJobView[] {
  return queryClient.getQueryData<BackupJobView[]>(queryKeys.jobs) ?? [];
}

export const OVERVIEW_EVENT_DELAY_MS = 300;

// The sum of the pending changes the cache knows, so that the dashboard follows each event.
function withPendingFiles(
  overview: DashboardOverview | undefined,
  watch: WatchStatus[],
): DashboardOverview | undefined {
  if (!overview) return overview;
  const pending = watch.reduce((sum, status) => sum + status.pending_files, 0);
  return { ...overview, pending_files: pending };
}

// Wires the back end's events into the store and the cache; returns the function that stops them.
export function connectBackupEvents(): () => void {
  // An event may change what needs attention and what runs: the overview is read again shortly
  // after a burst of events.
  let overviewTimer: ReturnType<typeof setTimeout> | undefined;
  const refreshOverviewSoon = () => {
    clearTimeout(overviewTimer);
    overviewTimer = setTimeout(() => void invalidate(queryKeys.overview), OVERVIEW_EVENT_DELAY_MS);
  };
  const stops = [
    events.backupProgress((progress) => {
      const state = useBackups.getState();
      useBackups.setState({
        progress: { ...state.progress, [progress.job_id]: progress },
        starting: without(state.starting, progress.job_id),
      });
      const overview = queryClient.getQueryData<DashboardOverview>(queryKeys.overview);
      if (!overview || overview.running_job_ids.includes(progress.job_id)) return;
      queryClient.setQueryData<DashboardOverview>(queryKeys.overview, {
        ...overview,
        running_job_ids: [...overview.running_job_ids, progress.job_id],
      });
      refreshOverviewSoon();
    }),
    events.backupFinished((finished) => {
      useBackups.setState({ progress: without(useBackups.getState().progress, finished.job_id) });
      void afterRun(finished.job_id);
    }),
    events.watchChanged((changed) => {
      const list = queryClient.getQueryData<WatchStatus[]>(queryKeys.watch) ?? [];
      const previous = list.find((status) => status.job_id === changed.job_id);
      const watch = [
        ...list.filter((status) => status.job_id !== changed.job_id),
        {
          job_id: changed.job_id,
          running: previous?.running ?? true,
          pending_files: changed.pending_files,
          needs_backup: changed.pending_files > 0,
          incomplete: previous?.incomplete ?? false,
          incomplete_reason: previous?.incomplete_reason ?? null,
        },
      ];
      queryClient.setQueryData(queryKeys.watch, watch);
      queryClient.setQueryData<DashboardOverview>(queryKeys.overview, (overview) =>
        withPendingFiles(overview, watch),
      );
      refreshOverviewSoon();
    }),
    events.scheduledRunStarted((started) => {
      notify.info('Sauvegarde planifiée démarrée', started.job_name);
      void invalidate(queryKeys.jobs, queryKeys.overview);
    }),
  ];
  return () => {
    clearTimeout(overviewTimer);
    stops.forEach((stop) => stop());
  };
}

// A failed reading of what the frame shows goes to the error banner; a good reading read from the
// back end takes the banner away once none of them fails any more. A window not signed in (yet,
// or any more) shows nothing: signing in reads everything again.
export function connectReadingErrors(): () => void {
  const cache = queryClient.getQueryCache();
  return cache.subscribe((event) => {
    if (event.type !== 'updated' || !isBannerQuery(event.query.meta)) return;
    if (event.action.type === 'error') {
      const error = toCommandError(event.action.error);
      if (!isSessionRequired(error)) useBackups.setState({ error: error.message });
    } else if (event.action.type === 'success' && !event.action.manual) {
      const failing = cache
        .findAll()
        .some((query) => isBannerQuery(query.meta) && query.state.status === 'error');
      if (!failing) useBackups.setState({ error: null });
    }
  });
}
