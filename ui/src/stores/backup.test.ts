import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { SESSION_REQUIRED_MESSAGE } from '@/lib/bridge';
import { fail, installFakeBridge, type FakeBridge } from '@/test/fake-bridge';
import { job, overview, run } from '@/test/fixtures';
import { connectBackupEvents, isJobRunning, runningJobs, useBackups } from './backup';
import { useMessages } from './messages';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), warning: vi.fn() } }));

const initial = useBackups.getState();

function backEnd(
  overrides: Record<string, (args: Record<string, unknown>) => unknown> = {},
): FakeBridge {
  return installFakeBridge({
    list_backup_jobs: () => [job(), job({ id: 2, name: 'Photos' })],
    watch_status_all: () => [{ job_id: 2, running: true, needs_backup: true, pending_files: 4 }],
    dashboard_overview: () => overview({ jobs_total: 2 }),
    recent_logs: () => [],
    latest_run_for_job: ({ jobId }) => (jobId === 1 ? run() : fail('database', 'x')()),
    ...overrides,
  });
}

beforeEach(() => {
  useBackups.setState(initial, true);
  useMessages.setState({ current: null });
  vi.mocked(toast.error).mockClear();
});

describe('refresh', () => {
  it('replaces every part at once, one latest-run call per job, a failing one giving none', async () => {
    const fake = backEnd();
    useBackups.setState({ error: 'ancienne erreur' });
    await useBackups.getState().refresh();
    const state = useBackups.getState();
    expect(state).toMatchObject({ ready: true, error: null });
    expect(state.jobs.map((j) => j.id)).toEqual([1, 2]);
    expect(state.watch[2]?.pending_files).toBe(4);
    expect(state.latestRuns).toEqual({ 1: run(), 2: null });
    expect(fake.calls.find((c) => c.command === 'recent_logs')?.args).toEqual({
      query: { limit: 200 },
    });
    expect(fake.called('latest_run_for_job')).toBe(2);
  });

  it('shows a failed refresh in the banner and keeps the last content', async () => {
    const fake = backEnd();
    await useBackups.getState().refresh();
    fake.handlers.watch_status_all = fail('internal', 'pas encore disponible');
    await useBackups.getState().refresh();
    expect(useBackups.getState().error).toBe('pas encore disponible');
    expect(useBackups.getState().jobs).toHaveLength(2);
    fake.handlers.watch_status_all = () => [];
    await useBackups.getState().refresh();
    expect(useBackups.getState().error).toBeNull();
  });

  it('shows no banner while the window is not signed in', async () => {
    backEnd({ list_backup_jobs: fail('forbidden', SESSION_REQUIRED_MESSAGE) });
    await useBackups.getState().refresh();
    expect(useBackups.getState()).toMatchObject({ ready: false, error: null });
  });
});

describe('job actions', () => {
  it('asks to confirm a mass deletion, and runs once more with that very count', async () => {
    const message =
      "Cette sauvegarde miroir supprimerait 40 fichier(s) de la destination. Rien n'a été " +
      'supprimé : vérifiez le dossier source, puis relancez en confirmant la suppression.';
    const fake = backEnd({ run_backup: fail('mass_deletion', message) });
    await useBackups.getState().runBackup(job());
    expect(useBackups.getState().deletionsToConfirm).toMatchObject({ count: 40, message });
    expect(useBackups.getState().error).toBeNull();
    expect(fake.calls.find((c) => c.command === 'run_backup')?.args).toEqual({ jobId: 1 });

    fake.handlers.run_backup = () => run();
    useBackups.getState().dismissDeletions();
    await useBackups.getState().runBackup(job(), 40);
    expect(fake.calls.filter((c) => c.command === 'run_backup').at(-1)?.args).toEqual({
      jobId: 1,
      confirmDeletions: 40,
    });
    expect(useBackups.getState().deletionsToConfirm).toBeNull();
  });

  it('reports a finished run in the status bar with its figures', async () => {
    backEnd({
      run_backup: () =>
        run({ summary: { ...run().summary, files_copied: 1200, bytes_copied: 1536 } }),
    });
    await useBackups.getState().runBackup(job());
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
    const pending = useBackups.getState().runBackup(job());
    expect(useMessages.getState().current).toMatchObject({
      kind: 'progress',
      title: 'Sauvegarde en cours…',
      description: 'Documents',
    });
    await vi.waitFor(() => expect(useBackups.getState().jobs).toHaveLength(2));
    expect(runningJobs(useBackups.getState()).map((j) => j.id)).toEqual([1]);
    finish(run());
    await pending;
    expect(isJobRunning(useBackups.getState(), job())).toBe(false);
  });

  it('tells a cancelled run from a failed one', async () => {
    backEnd({ run_backup: fail('canceled', 'Sauvegarde annulée.') });
    await useBackups.getState().runBackup(job());
    expect(useMessages.getState().current).toMatchObject({
      title: 'Sauvegarde interrompue',
      description: 'Documents',
    });
    expect(useBackups.getState().error).toBeNull();

    backEnd({ run_backup: fail('source_not_found', 'Le dossier source est introuvable.') });
    await useBackups.getState().runBackup(job());
    expect(useBackups.getState().error).toBe('Le dossier source est introuvable.');
    expect(toast.error).toHaveBeenCalledWith('Échec de la sauvegarde', {
      description: 'Le dossier source est introuvable.',
    });
    expect(useMessages.getState().current).toBeNull();
  });

  it('marks the job busy during other actions and puts their failures in the banner', async () => {
    let release: (value: unknown) => void = () => undefined;
    backEnd({ set_backup_job_enabled: () => new Promise((resolve) => (release = resolve)) });
    const pending = useBackups.getState().setEnabled(job(), false);
    expect(useBackups.getState().busyJobId).toBe(1);
    release(job({ is_enabled: false }));
    await pending;
    expect(useBackups.getState().busyJobId).toBeNull();

    backEnd({ delete_backup_job: fail('conflict', 'Cette tâche est en cours.') });
    await expect(useBackups.getState().deleteJob(job())).rejects.toMatchObject({
      code: 'conflict',
    });
    expect(useBackups.getState()).toMatchObject({
      busyJobId: null,
      error: 'Cette tâche est en cours.',
    });
  });

  it('switches watching by the current state and says so', async () => {
    const fake = backEnd({
      start_watch_job: () => ({ job_id: 1, running: true, needs_backup: false, pending_files: 0 }),
      stop_watch_job: () => ({ job_id: 2, running: false, needs_backup: false, pending_files: 0 }),
    });
    await useBackups.getState().refresh();
    await useBackups.getState().toggleWatch(job());
    expect(useMessages.getState().current?.title).toBe('Surveillance activée');
    await useBackups.getState().toggleWatch(job({ id: 2, name: 'Photos' }));
    expect(useMessages.getState().current?.title).toBe('Surveillance arrêtée');
    expect(fake.calls.filter((c) => c.command.endsWith('watch_job')).map((c) => c.command)).toEqual(
      ['start_watch_job', 'stop_watch_job'],
    );
  });
});

describe('events', () => {
  it('keeps progress by job, drops it at the end and reloads', async () => {
    const fake = backEnd();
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
    expect(useBackups.getState().progress[1]).toEqual(progress);
    fake.emit('backup-finished', { job_id: 1, run_id: 3, status: 'success' });
    expect(useBackups.getState().progress[1]).toBeUndefined();
    await vi.waitFor(() => expect(useBackups.getState().ready).toBe(true));
    expect(fake.called('list_backup_jobs')).toBe(1);
    stop();
  });

  it('updates pending files from watch-changed, keeping the running flag', () => {
    const fake = backEnd();
    useBackups.setState({
      watch: { 1: { job_id: 1, running: false, needs_backup: false, pending_files: 0 } },
    });
    const stop = connectBackupEvents();
    fake.emit('watch-changed', { job_id: 1, pending_files: 3, paths: [], summary: '' });
    expect(useBackups.getState().watch[1]).toEqual({
      job_id: 1,
      running: false,
      needs_backup: true,
      pending_files: 3,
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
    useBackups.setState({
      overview: overview({ pending_files: 0, running_job_ids: [] }),
      watch: { 1: { job_id: 1, running: true, needs_backup: false, pending_files: 0 } },
    });
    const stop = connectBackupEvents();
    fake.emit('watch-changed', { job_id: 1, pending_files: 7, paths: [], summary: '' });
    expect(useBackups.getState().overview?.pending_files).toBe(7);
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
    expect(useBackups.getState().overview?.running_job_ids).toEqual([2]);
    // One reading of the overview for the burst, well within the second.
    await vi.waitFor(() => expect(useBackups.getState().overview?.pending_files).toBe(9), {
      timeout: 1000,
    });
    expect(fake.called('dashboard_overview')).toBe(1);
    stop();
  });
});
