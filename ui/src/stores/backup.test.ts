import { QueryObserver } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { SESSION_REQUIRED_MESSAGE } from '@/lib/bridge';
import { fail, installFakeBridge, type FakeBridge } from '@/test/fake-bridge';
import { job, overview, run, watchStatus } from '@/test/fixtures';
import {
  jobsQuery,
  latestRunQuery,
  overviewQuery,
  queryClient,
  queryKeys,
  recentLogsQuery,
  watchQuery,
} from '@/lib/queries';
import type { BackupJobView, DashboardOverview, RunView, WatchStatus } from '@/lib/types';
import {
  connectBackupEvents,
  connectReadingErrors,
  isJobRunning,
  runningJobs,
  useBackups,
} from './backup';
import { useMessages } from './messages';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), warning: vi.fn() } }));

const initial = useBackups.getState();

function backEnd(
  overrides: Record<string, (args: Record<string, unknown>) => unknown> = {},
): FakeBridge {
  return installFakeBridge({
    list_backup_jobs: () => [job(), job({ id: 2, name: 'Photos' })],
    watch_status_all: () => [watchStatus({ job_id: 2, needs_backup: true, pending_files: 4 })],
    dashboard_overview: () => overview({ jobs_total: 2 }),
    recent_logs: () => [],
    latest_run_for_job: ({ jobId }) => (jobId === 1 ? run() : fail('database', 'x')()),
    ...overrides,
  });
}

// What the frame reads, read now, as the screens showing it would.
async function refresh() {
  const now = { staleTime: 0 };
  await Promise.allSettled([
    queryClient.fetchQuery({ ...jobsQuery, ...now }),
    queryClient.fetchQuery({ ...watchQuery, ...now }),
    queryClient.fetchQuery({ ...overviewQuery, ...now }),
    queryClient.fetchQuery({ ...recentLogsQuery, ...now }),
  ]);
  const jobs = queryClient.getQueryData<BackupJobView[]>(queryKeys.jobs) ?? [];
  await Promise.all(jobs.map((job) => queryClient.fetchQuery(latestRunQuery(job.id))));
}

// The store's live state beside what the cache holds, in the shape the screens use.
function state() {
  const jobs = queryClient.getQueryData<BackupJobView[]>(queryKeys.jobs);
  const watch: Record<number, WatchStatus> = {};
  for (const status of queryClient.getQueryData<WatchStatus[]>(queryKeys.watch) ?? []) {
    watch[status.job_id] = status;
  }
  const latestRuns: Record<number, RunView | null> = {};
  for (const job of jobs ?? []) {
    latestRuns[job.id] = queryClient.getQueryData<RunView | null>(queryKeys.latestRun(job.id))!;
  }
  return {
    ...useBackups.getState(),
    ready: jobs !== undefined && queryClient.isFetching({ queryKey: queryKeys.jobs }) === 0,
    jobs: jobs ?? [],
    watch,
    latestRuns,
    overview: queryClient.getQueryData<DashboardOverview>(queryKeys.overview) ?? null,
  };
}

// A screen that shows the jobs and the overview, so that what the events mark stale is read again.
function showScreen() {
  const stops = [
    new QueryObserver(queryClient, jobsQuery).subscribe(() => undefined),
    new QueryObserver(queryClient, overviewQuery).subscribe(() => undefined),
  ];
  return () => stops.forEach((stop) => stop());
}

let stopReadingErrors = () => undefined as void;

beforeEach(() => {
  queryClient.clear();
  stopReadingErrors = connectReadingErrors();
  useBackups.setState(initial, true);
  useMessages.setState({ current: null });
  vi.mocked(toast.error).mockClear();
});

afterEach(() => stopReadingErrors());

describe('refresh', () => {
  it('replaces every part at once, one latest-run call per job, a failing one giving none', async () => {
    const fake = backEnd();
    useBackups.setState({ error: 'ancienne erreur' });
    await refresh();
    const current = state();
    expect(current).toMatchObject({ ready: true, error: null });
    expect(current.jobs.map((j) => j.id)).toEqual([1, 2]);
    expect(current.watch[2]?.pending_files).toBe(4);
    expect(current.latestRuns).toEqual({ 1: run(), 2: null });
    expect(fake.calls.find((c) => c.command === 'recent_logs')?.args).toEqual({
      query: { limit: 200 },
    });
    expect(fake.called('latest_run_for_job')).toBe(2);
  });

  it('shows a failed refresh in the banner and keeps the last content', async () => {
    const fake = backEnd();
    await refresh();
    fake.handlers.watch_status_all = fail('internal', 'pas encore disponible');
    await refresh();
    expect(state().error).toBe('pas encore disponible');
    expect(state().jobs).toHaveLength(2);
    fake.handlers.watch_status_all = () => [];
    await refresh();
    expect(state().error).toBeNull();
  });

  it('shows no banner while the window is not signed in', async () => {
    backEnd({ list_backup_jobs: fail('forbidden', SESSION_REQUIRED_MESSAGE) });
    await refresh();
    expect(state()).toMatchObject({ ready: false, error: null });
  });
});

describe('job actions', () => {
  it('asks to confirm a mass deletion, and runs once more with that very count', async () => {
    const message =
      "Cette sauvegarde miroir supprimerait 40 fichier(s) de la destination. Rien n'a été " +
      'supprimé : vérifiez le dossier source, puis relancez en confirmant la suppression.';
    const fake = backEnd({ run_backup: fail('mass_deletion', message) });
    await state().runBackup(job());
    expect(state().deletionsToConfirm).toMatchObject({ count: 40, message });
    expect(state().error).toBeNull();
    expect(fake.calls.find((c) => c.command === 'run_backup')?.args).toEqual({ jobId: 1 });

    fake.handlers.run_backup = () => run();
    state().dismissDeletions();
    await state().runBackup(job(), 40);
    expect(fake.calls.filter((c) => c.command === 'run_backup').at(-1)?.args).toEqual({
      jobId: 1,
      confirmDeletions: 40,
    });
    expect(state().deletionsToConfirm).toBeNull();
  });

  it('reports a finished run in the status bar with its figures', async () => {
    backEnd({
      run_backup: () =>
        run({ summary: { ...run().summary, files_copied: 1200, bytes_copied: 1536 } }),
    });
    await state().runBackup(job());
    expect(useMessages.getState().current).toMatchObject({
      id: 'run-1',
      kind: 'success',
      title: 'Sauvegarde terminée',
      description: '1\u202f200 fichier(s) copié(s) · 1,5 Ko · 9 inchangé(s)',
    });
  });

  it('shows the job as running from the moment it is asked to run', async () => {
    let finish: (value: unknown) => void = () => undefined;
    backEnd({ run_backup: () => new Promise((resolve) => (finish = resolve)) });
    const hide = showScreen();
    const pending = state().runBackup(job());
    expect(useMessages.getState().current).toMatchObject({
      kind: 'progress',
      title: 'Sauvegarde en cours…',
      description: 'Documents',
    });
    await vi.waitFor(() => expect(state().jobs).toHaveLength(2));
    expect(runningJobs(state(), state().jobs).map((j) => j.id)).toEqual([1]);
    finish(run());
    await pending;
    expect(isJobRunning(state(), job())).toBe(false);
    hide();
  });

  it('tells a cancelled run from a failed one', async () => {
    backEnd({ run_backup: fail('canceled', 'Sauvegarde annulée.') });
    await state().runBackup(job());
    expect(useMessages.getState().current).toMatchObject({
      title: 'Sauvegarde interrompue',
      description: 'Documents',
    });
    expect(state().error).toBeNull();

    backEnd({ run_backup: fail('source_not_found', 'Le dossier source est introuvable.') });
    await state().runBackup(job());
    expect(state().error).toBe('Le dossier source est introuvable.');
    expect(toast.error).toHaveBeenCalledWith('Échec de la sauvegarde', {
      description: 'Le dossier source est introuvable.',
    });
    expect(useMessages.getState().current).toBeNull();
  });

  it('marks the job busy during other actions and puts their failures in the banner', async () => {
    let release: (value: unknown) => void = () => undefined;
    backEnd({ set_backup_job_enabled: () => new Promise((resolve) => (release = resolve)) });
    const pending = state().setEnabled(job(), false);
    expect(state().busyJobId).toBe(1);
    release(job({ is_enabled: false }));
    await pending;
    expect(state().busyJobId).toBeNull();

    backEnd({ delete_backup_job: fail('conflict', 'Cette tâche est en cours.') });
    await expect(state().deleteJob(job())).rejects.toMatchObject({
      code: 'conflict',
    });
    expect(state()).toMatchObject({
      busyJobId: null,
      error: 'Cette tâche est en cours.',
    });
  });

  it('switches watching by the current state and says so', async () => {
    const fake = backEnd({
      start_watch_job: () => watchStatus({ job_id: 1 }),
      stop_watch_job: () => watchStatus({ job_id: 2, running: false }),
    });
    await refresh();
    await state().toggleWatch(job());
    expect(useMessages.getState().current?.title).toBe('Surveillance activée');
    await state().toggleWatch(job({ id: 2, name: 'Photos' }));
    expect(useMessages.getState().current?.title).toBe('Surveillance arrêtée');
    expect(fake.calls.filter((c) => c.command.endsWith('watch_job')).map((c) => c.command)).toEqual(
      ['start_watch_job', 'stop_watch_job'],
    );
  });
});

describe('events', () => {
  it('keeps progress by job, drops it at the end and reloads', async () => {
    const fake = backEnd();
    queryClient.setQueryData(queryKeys.jobs, []);
    queryClient.setQueryData(queryKeys.overview, overview());
    const hide = showScreen();
    const stop = connectBackupEvents();
    const progress = {
      job_id: 1,
      run_id: 3,
      files_scanned: 5,
      files_copied: 2,
      files_skipped: 1,
      files_deleted: 0,
      bytes_copied: 10,
      bytes_total: 20,
    };
    fake.emit('backup-progress', progress);
    expect(state().progress[1]).toEqual(progress);
    fake.emit('backup-finished', { job_id: 1, run_id: 3, status: 'success' });
    expect(state().progress[1]).toBeUndefined();
    await vi.waitFor(() => expect(state().ready).toBe(true));
    expect(fake.called('list_backup_jobs')).toBe(1);
    stop();
    hide();
  });

  it('updates pending files from watch-changed, keeping the running flag', () => {
    const fake = backEnd();
    const reason = 'Certains dossiers ne sont pas surveillés.';
    queryClient.setQueryData(queryKeys.watch, [
      watchStatus({ job_id: 1, running: false, incomplete: true, incomplete_reason: reason }),
    ]);
    const stop = connectBackupEvents();
    fake.emit('watch-changed', { job_id: 1, pending_files: 3, paths: [], summary: '' });
    expect(state().watch[1]).toEqual({
      job_id: 1,
      running: false,
      needs_backup: true,
      pending_files: 3,
      incomplete: true,
      incomplete_reason: reason,
    });
    fake.emit('scheduled-run-started', { job_id: 1, job_name: 'Documents' });
    expect(useMessages.getState().current).toMatchObject({
      title: 'Sauvegarde planifiée démarrée',
      description: 'Documents',
    });
    stop();
  });

  it('brings the dashboard figures along within a second of a watched change or a new run', async () => {
    const fake = backEnd({
      dashboard_overview: () => overview({ pending_files: 9, running_job_ids: [2] }),
    });
    queryClient.setQueryData(
      queryKeys.overview,
      overview({ pending_files: 0, running_job_ids: [] }),
    );
    queryClient.setQueryData(queryKeys.watch, [watchStatus({ job_id: 1 })]);
    queryClient.setQueryData(queryKeys.jobs, []);
    const hide = showScreen();
    const stop = connectBackupEvents();
    fake.emit('watch-changed', { job_id: 1, pending_files: 7, paths: [], summary: '' });
    expect(state().overview?.pending_files).toBe(7);
    fake.emit('backup-progress', {
      job_id: 2,
      run_id: 4,
      files_scanned: 0,
      files_copied: 0,
      files_skipped: 0,
      files_deleted: 0,
      bytes_copied: 0,
      bytes_total: 0,
    });
    expect(state().overview?.running_job_ids).toEqual([2]);
    // One reading of the overview for the burst, well within the second.
    await vi.waitFor(() => expect(state().overview?.pending_files).toBe(9), {
      timeout: 1000,
    });
    expect(fake.called('dashboard_overview')).toBe(1);
    stop();
    hide();
  });
});
