// The one cache of what the screens read from the back end. Nothing here is read again on a timer
// unless no event tells of its change: the back end's events and each action mark what they
// change as stale (stores/backup.ts), and only what a shown screen uses is then read again.
import { QueryClient, useQueries, useQuery } from '@tanstack/react-query';
import { api } from './api';
import type {
  BackupJobView,
  DashboardOverview,
  DestinationView,
  LogEntry,
  RunView,
  WatchStatus,
} from './types';

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      // A failure shows at once, as it did before the cache; the next event or action reads again.
      retry: false,
      refetchOnWindowFocus: false,
      // What events keep up to date stays fresh until one says otherwise.
      staleTime: Infinity,
    },
  },
});

export const LOG_LINES = 200;

// A slow reading for what changes without any event: the next run instant of a job passing
// (the list shows it, and a disabled scheduler starts nothing that would tell), the health that
// follows the age of the last success, and the free space of the volumes in the overview.
export const SAFETY_REFETCH_MS = 60_000;

export const queryKeys = {
  jobs: ['jobs'] as const,
  watch: ['watch'] as const,
  overview: ['overview'] as const,
  // Every log query starts with 'logs': the dashboard's latest lines and the log screen's pages.
  logs: ['logs'] as const,
  recentLogs: ['logs', 'recent'] as const,
  latestRuns: ['latest-run'] as const,
  latestRun: (jobId: number) => ['latest-run', jobId] as const,
  activity: ['activity'] as const,
  destinations: ['destinations'] as const,
  storage: ['storage'] as const,
  restorePoints: ['restore-points'] as const,
  catalog: ['catalog'] as const,
};

// What a finished run may change, besides the job's own latest run.
export const AFTER_A_RUN = [
  queryKeys.jobs,
  queryKeys.watch,
  queryKeys.overview,
  queryKeys.logs,
  queryKeys.activity,
  queryKeys.storage,
  queryKeys.destinations,
  queryKeys.restorePoints,
] as const;

export function invalidate(...keys: readonly (readonly unknown[])[]) {
  return Promise.all(keys.map((queryKey) => queryClient.invalidateQueries({ queryKey })));
}

// The failures of these reach the frame's error banner (the others are told by their screen).
const BANNER = { banner: true } as const;

export const isBannerQuery = (meta: Record<string, unknown> | undefined) => meta?.banner === true;

const byJob = (list: WatchStatus[]) => {
  const watch: Record<number, WatchStatus> = {};
  for (const status of list) watch[status.job_id] = status;
  return watch;
};
const NO_WATCH: Record<number, WatchStatus> = {};
const NO_JOBS: BackupJobView[] = [];
const NO_LOGS: LogEntry[] = [];
const NO_DESTINATIONS: DestinationView[] = [];

export const jobsQuery = {
  queryKey: queryKeys.jobs,
  queryFn: api.listBackupJobs,
  refetchInterval: SAFETY_REFETCH_MS,
  meta: BANNER,
};
export const watchQuery = { queryKey: queryKeys.watch, queryFn: api.watchStatusAll, meta: BANNER };
export const overviewQuery = {
  queryKey: queryKeys.overview,
  queryFn: api.dashboardOverview,
  refetchInterval: SAFETY_REFETCH_MS,
  meta: BANNER,
};
export const recentLogsQuery = {
  queryKey: queryKeys.recentLogs,
  queryFn: () => api.recentLogs({ limit: LOG_LINES }),
  meta: BANNER,
};
// A job whose latest run cannot be read shows none.
export const latestRunQuery = (jobId: number) => ({
  queryKey: queryKeys.latestRun(jobId),
  queryFn: () => api.latestRunForJob(jobId).catch(() => null),
});

// The jobs, newest first; `ready` once the list has been read.
export function useJobs() {
  const query = useQuery(jobsQuery);
  return { jobs: query.data ?? NO_JOBS, ready: query.data !== undefined };
}

export function useJob(jobId: number | null): BackupJobView | null {
  const { jobs } = useJobs();
  return jobs.find((job) => job.id === jobId) ?? null;
}

export function useWatch(): Record<number, WatchStatus> {
  return useQuery({ ...watchQuery, select: byJob }).data ?? NO_WATCH;
}

export function useOverview(): DashboardOverview | null {
  return useQuery(overviewQuery).data ?? null;
}

export function useRecentLogs(): LogEntry[] {
  return useQuery(recentLogsQuery).data ?? NO_LOGS;
}

export function useLatestRun(jobId: number): RunView | null {
  return useQuery(latestRunQuery(jobId)).data ?? null;
}

export function useLatestRuns(jobs: BackupJobView[]): Record<number, RunView | null> {
  return useQueries({
    queries: jobs.map((job) => latestRunQuery(job.id)),
    combine: (results) => {
      const runs: Record<number, RunView | null> = {};
      jobs.forEach((job, index) => {
        runs[job.id] = results[index]?.data ?? null;
      });
      return runs;
    },
  });
}

// True once everything the dashboard shows at first has been read once.
export function useOverviewReady(): boolean {
  return useQueries({
    queries: [jobsQuery, watchQuery, overviewQuery, recentLogsQuery],
    combine: (results) => results.every((result) => result.data !== undefined),
  });
}

export const destinationsQuery = {
  queryKey: queryKeys.destinations,
  queryFn: api.listDestinations,
  // Free space and whether a volume is plugged in change without any event.
  refetchInterval: SAFETY_REFETCH_MS,
};

// The registered destinations; none while they cannot be read.
export function useDestinationList(): DestinationView[] {
  return useQuery(destinationsQuery).data ?? NO_DESTINATIONS;
}

// Reads what the frame and the dashboard show, now (start-up, sign-in, the refresh action).
export function refreshAll() {
  return queryClient.invalidateQueries();
}
