// The backup store: jobs, their watch status, the dashboard overview, the latest log lines, the
// latest run of every job and the live progress of running jobs. Refreshed as a whole at start,
// every 15 s, after each finished run and each job action, and on demand.
import { create } from 'zustand';
import { api, events } from '@/lib/api';
import { isSessionRequired, toCommandError } from '@/lib/bridge';
import { formatBytes, formatCount } from '@/lib/formats';
import type {
  BackupJobView,
  BackupProgress,
  DashboardOverview,
  LogEntry,
  RunView,
  SaveBackupJobRequest,
  WatchStatus,
} from '@/lib/types';
import { notify, useMessages } from './messages';

export const REFRESH_INTERVAL_MS = 15_000;
export const LOG_LINES = 200;

interface BackupState {
  ready: boolean;
  jobs: BackupJobView[];
  watch: Record<number, WatchStatus>;
  overview: DashboardOverview | null;
  logs: LogEntry[];
  latestRuns: Record<number, RunView | null>;
  progress: Record<number, BackupProgress>;
  // Runs asked for whose first news has not come back yet.
  starting: Record<number, true>;
  busyJobId: number | null;
  error: string | null;
  // A mirror run that stopped before deleting many files, waiting for the user's word.
  deletionsToConfirm: DeletionsToConfirm | null;
  refresh(): Promise<void>;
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

let generation = 0;

async function latestRuns(jobs: BackupJobView[]) {
  const runs = await Promise.all(jobs.map((job) => api.latestRunForJob(job.id).catch(() => null)));
  const byJob: Record<number, RunView | null> = {};
  jobs.forEach((job, index) => {
    byJob[job.id] = runs[index] ?? null;
  });
  return byJob;
}

function without<T>(record: Record<number, T>, key: number): Record<number, T> {
  const copy = { ...record };
  delete copy[key];
  return copy;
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
    ready: false,
    jobs: [],
    watch: {},
    overview: null,
    logs: [],
    latestRuns: {},
    progress: {},
    starting: {},
    busyJobId: null,
    error: null,
    deletionsToConfirm: null,

    async refresh() {
      generation += 1;
      const mine = generation;
      try {
        const [jobs, watchList, overview, logs] = await Promise.all([
          api.listBackupJobs(),
          api.watchStatusAll(),
          api.dashboardOverview(),
          api.recentLogs({ limit: LOG_LINES }),
        ]);
        const runs = await latestRuns(jobs);
        if (mine !== generation) return;
        const watch: Record<number, WatchStatus> = {};
        for (const status of watchList) watch[status.job_id] = status;
        set({ ready: true, jobs, watch, overview, logs, latestRuns: runs, error: null });
      } catch (thrown) {
        if (mine !== generation) return;
        const error = toCommandError(thrown);
        // Not signed in (yet, or any more): nothing is shown, and signing in loads it again.
        if (isSessionRequired(error)) return;
        set({ error: error.message });
      }
    },

    dismissDeletions() {
      set({ deletionsToConfirm: null });
    },

    async runBackup(job, confirmDeletions) {
      const id = `run-${job.id}`;
      notify.progress(id, 'Sauvegarde en cours…', job.name);
      set({ starting: { ...get().starting, [job.id]: true } });
      void get().refresh();
      try {
        const run = await api.runBackup(job.id, confirmDeletions);
        const s = run.summary;
        notify.success(
          'Sauvegarde terminée',
          `${formatCount(s.files_copied)} fichier(s) copié(s) · ${formatBytes(s.bytes_copied)} · ${formatCount(s.files_skipped)} inchangé(s)`,
          id,
        );
        set({ starting: without(get().starting, job.id) });
        await get().refresh();
      } catch (thrown) {
        const error = toCommandError(thrown);
        set({ starting: without(get().starting, job.id) });
        await get().refresh();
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
      await get().refresh();
    },

    async createJob(payload) {
      const job = await busyAction(null, () => api.createBackupJob(payload));
      notify.success(
        'Tâche créée',
        `« ${job.name} » est prête. Lancez une première sauvegarde pour vérifier.`,
      );
      await get().refresh();
      return job;
    },

    async updateJob(jobId, payload) {
      const job = await busyAction(jobId, () => api.updateBackupJob(jobId, payload));
      notify.success('Tâche enregistrée', `« ${job.name} »`);
      await get().refresh();
      return job;
    },

    async deleteJob(job) {
      await busyAction(job.id, () => api.deleteBackupJob(job.id));
      notify.success('Tâche supprimée', `« ${job.name} » a été retirée.`);
      await get().refresh();
    },

    async setEnabled(job, enabled) {
      await busyAction(job.id, () => api.setBackupJobEnabled(job.id, enabled));
      await get().refresh();
    },

    async toggleWatch(job) {
      const watching = get().watch[job.id]?.running ?? job.is_watching;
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
      await get().refresh();
    },

    dismissError() {
      set({ error: null });
    },
  };
});

// True while the job runs, has news of a run, or has just been asked to run.
export function isJobRunning(
  state: Pick<BackupState, 'progress' | 'starting'>,
  job: BackupJobView,
): boolean {
  return job.is_running || job.id in state.progress || job.id in state.starting;
}

export function runningJobs(state: BackupState): BackupJobView[] {
  return state.jobs.filter((job) => isJobRunning(state, job));
}

export const OVERVIEW_EVENT_DELAY_MS = 300;

// The sum of the pending changes the store knows, so that the dashboard follows each event.
function withPendingFiles(
  overview: DashboardOverview | null,
  watch: Record<number, WatchStatus>,
): DashboardOverview | null {
  if (!overview) return overview;
  const pending = Object.values(watch).reduce((sum, status) => sum + status.pending_files, 0);
  return { ...overview, pending_files: pending };
}

// Wires the back end's events into the store; returns the function that stops them.
export function connectBackupEvents(): () => void {
  // An event may change what needs attention and what runs: the overview is read again shortly
  // after a burst of events, rather than at the next periodic refresh.
  let overviewTimer: ReturnType<typeof setTimeout> | undefined;
  const refreshOverviewSoon = () => {
    clearTimeout(overviewTimer);
    overviewTimer = setTimeout(() => {
      const mine = generation;
      api
        .dashboardOverview()
        .then((overview) => {
          if (mine === generation) useBackups.setState({ overview });
        })
        .catch(() => undefined);
    }, OVERVIEW_EVENT_DELAY_MS);
  };
  const stops = [
    events.backupProgress((progress) => {
      const state = useBackups.getState();
      const known = state.overview?.running_job_ids.includes(progress.job_id) ?? true;
      useBackups.setState({
        progress: { ...state.progress, [progress.job_id]: progress },
        starting: without(state.starting, progress.job_id),
        ...(known || !state.overview
          ? {}
          : {
              overview: {
                ...state.overview,
                running_job_ids: [...state.overview.running_job_ids, progress.job_id],
              },
            }),
      });
      if (!known) refreshOverviewSoon();
    }),
    events.backupFinished((finished) => {
      useBackups.setState({ progress: without(useBackups.getState().progress, finished.job_id) });
      void api
        .latestRunForJob(finished.job_id)
        .then((run) =>
          useBackups.setState({
            latestRuns: { ...useBackups.getState().latestRuns, [finished.job_id]: run },
          }),
        )
        .catch(() => undefined);
      void useBackups.getState().refresh();
    }),
    events.watchChanged((changed) => {
      const state = useBackups.getState();
      const previous = state.watch[changed.job_id];
      const watch = {
        ...state.watch,
        [changed.job_id]: {
          job_id: changed.job_id,
          running: previous?.running ?? true,
          pending_files: changed.pending_files,
          needs_backup: changed.pending_files > 0,
        },
      };
      useBackups.setState({ watch, overview: withPendingFiles(state.overview, watch) });
      refreshOverviewSoon();
    }),
    events.scheduledRunStarted((started) => {
      notify.info('Sauvegarde planifiée démarrée', started.job_name);
    }),
  ];
  return () => {
    clearTimeout(overviewTimer);
    stops.forEach((stop) => stop());
  };
}

export function startBackupPolling(): () => void {
  void useBackups.getState().refresh();
  const timer = setInterval(() => void useBackups.getState().refresh(), REFRESH_INTERVAL_MS);
  return () => clearInterval(timer);
}
