import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { RouterProvider, createMemoryHistory } from '@tanstack/react-router';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '@/test/fake-bridge';
import { job, overview, run, user, watchStatus } from '@/test/fixtures';
import { queryClient, refreshAll } from '@/lib/queries';
import type { AttentionState, Role } from '@/lib/types';
import { useAccounts } from '@/stores/account';
import { useBackups } from '@/stores/backup';
import { SESSION_USER_KEY } from '@/stores/session';
import { DEFAULT_SETTINGS, forgetSettings, loadSettings } from '@/stores/settings';
import { useUi } from '@/stores/ui';
import { createAppRouter } from './router';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), warning: vi.fn() } }));

const accountsInitial = useAccounts.getState();
const backupsInitial = useBackups.getState();

function backEnd(role: Role): FakeBridge {
  return installFakeBridge({
    has_users: () => true,
    list_users: () => [user({ role, display_name: 'Anna Martin' })],
    list_backup_jobs: () => [
      job({ id: 2, name: 'Photos', next_run_at: null }),
      job({ id: 1, name: 'Documents' }),
    ],
    watch_status_all: () => [watchStatus({ needs_backup: true, pending_files: 3 })],
    dashboard_overview: () =>
      overview({
        jobs_total: 2,
        jobs_enabled: 2,
        jobs_watching: 1,
        pending_files: 3,
        runs_7d: 4,
        failures_7d: 1,
        bytes_copied_7d: 1536,
        attention: [
          {
            job_id: 2,
            job_name: 'Photos',
            state: 'failed',
            last_success_at: null,
            message: 'La dernière sauvegarde a échoué.',
          },
        ],
      }),
    recent_logs: () => [
      {
        id: 1,
        job_id: 1,
        run_id: 1,
        level: 'error',
        message: 'Disque plein.',
        created_at: new Date().toISOString(),
      },
    ],
    latest_run_for_job: ({ jobId }) =>
      jobId === 2 ? run({ job_id: 2, status: 'failed', error_message: 'Disque plein.' }) : null,
    activity_series: () => [
      {
        day: '2025-03-01',
        bytes_copied: 100,
        files_copied: 1,
        runs: 1,
        failures: 0,
        failed_bytes_copied: 0,
      },
      {
        day: '2025-03-02',
        bytes_copied: 0,
        files_copied: 0,
        runs: 1,
        failures: 1,
        failed_bytes_copied: 0,
      },
    ],
  });
}

async function renderAt(path: string) {
  const router = createAppRouter(createMemoryHistory({ initialEntries: [path] }));
  render(<RouterProvider router={router} />);
  await act(async () => {
    await useAccounts.getState().start();
    await refreshAll();
  });
  return router;
}

// Screens are fetched on demand; fetched once here, each is then shown without waiting.
beforeAll(async () => {
  await Promise.all([
    import('@/features/dashboard/DashboardScreen'),
    import('@/features/jobs/TaskEditorScreen'),
    import('@/features/jobs/TaskListScreen'),
    import('@/features/logs/LogScreen'),
    import('@/features/restore/RestoreScreen'),
    import('@/features/settings/SettingsScreen'),
    import('@/features/users/AccountsScreen'),
    import('@/features/destinations/DestinationsScreen'),
  ]);
}, 120_000);

beforeEach(() => {
  useAccounts.setState(accountsInitial, true);
  useBackups.setState(backupsInitial, true);
  queryClient.clear();
  useUi.setState({ paletteOpen: false });
  sessionStorage.setItem(SESSION_USER_KEY, 'u-1');
});

afterEach(() => {
  cleanup();
  sessionStorage.clear();
});

describe('dashboard', () => {
  it('shows every part in order for an operator', async () => {
    backEnd('operator');
    await renderAt('/');
    expect(await screen.findByRole('heading', { name: 'Bonjour Anna' })).toBeTruthy();
    const figures = screen.getByRole('region', { name: 'Chiffres clés' });
    expect(within(figures).getByText('2 active(s) · 1 surveillée(s)')).toBeTruthy();
    expect(within(figures).getByText('1,5 Ko')).toBeTruthy();
    expect(within(figures).getByText('Modifiés depuis la dernière sauvegarde')).toBeTruthy();
    expect(within(figures).getByText('Détail dans le journal')).toBeTruthy();
    expect(screen.getByText('1 tâche(s) à vérifier')).toBeTruthy();
    expect(screen.getByText('La dernière sauvegarde a échoué.')).toBeTruthy();
    expect(screen.getByText('Action prioritaire')).toBeTruthy();
    // The priority job is the one of the first attention item, with its failed run.
    expect(screen.getByText('Dernière sauvegarde')).toBeTruthy();
    expect(screen.getAllByText('Disque plein.').length).toBeGreaterThan(0);
    expect(await screen.findByText('Jour comportant au moins un échec')).toBeTruthy();
    expect(screen.getByText('3 en attente')).toBeTruthy();
    expect(screen.getByText('Échec')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Nouvelle tâche' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Sauvegarder' })).toBeTruthy();
    expect(document.title).not.toBe('Photos');
  });

  it('names each attention state and leads a mass overwrite to its versions', async () => {
    const fake = backEnd('operator');
    const item = (job_id: number, job_name: string, state: AttentionState, message: string) => ({
      job_id,
      job_name,
      state,
      last_success_at: null,
      message,
    });
    const massMessage =
      "120 fichiers modifiés d'un coup : vérifiez le dossier source. Les versions précédentes restent restaurables.";
    fake.handlers.dashboard_overview = () =>
      overview({
        jobs_total: 2,
        attention: [
          item(2, 'Photos', 'mass_overwrite', massMessage),
          item(1, 'Documents', 'unavailable', 'Le dossier /media/usb est introuvable.'),
        ],
      });
    fake.handlers.list_restore_points = () => [];
    fake.handlers.list_restore_runs = () => [];
    const router = await renderAt('/');
    const massRow = (await screen.findByText(massMessage)).closest('li')!;
    const offRow = screen.getByText('Le dossier /media/usb est introuvable.').closest('li')!;
    expect(within(massRow).getByText('Modifications massives')).toBeTruthy();
    expect(within(offRow).getByText('Dossier inaccessible')).toBeTruthy();
    expect(
      screen.getByText(
        'Vérifiez le dossier source avant de sauvegarder à nouveau : les versions précédentes restent restaurables.',
      ),
    ).toBeTruthy();
    // The way back from a mass overwrite is an earlier version, not the task's settings.
    expect(within(offRow).getByRole('button', { name: 'Ouvrir Documents' })).toBeTruthy();
    fireEvent.click(within(massRow).getByRole('button', { name: 'Restaurer Photos' }));
    await vi.waitFor(() => expect(router.state.location.pathname).toBe('/restauration'));
    await vi.waitFor(() =>
      expect(
        fake.calls.some((call) => call.command === 'list_restore_points' && call.args.jobId === 2),
      ).toBe(true),
    );
  });

  it('offers a viewer nothing that starts or changes a backup, in the page, the palette and the keys', async () => {
    const fake = backEnd('viewer');
    const router = await renderAt('/');
    await screen.findByRole('heading', { name: 'Bonjour Anna' });
    expect(screen.queryByRole('button', { name: 'Nouvelle tâche' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Sauvegarder' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Surveiller' })).toBeNull();

    fireEvent.keyDown(window, { key: 'n', ctrlKey: true });
    expect(router.state.location.pathname).toBe('/');

    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    const palette = await screen.findByRole('dialog', { name: 'Recherche et actions' });
    expect(within(palette).queryByText('Sauvegarder maintenant')).toBeNull();
    expect(within(palette).queryByText('Nouvelle tâche')).toBeNull();
    expect(within(palette).getByText('Verrouiller la session')).toBeTruthy();
    // Searching a task offers what a viewer may do with it, and nothing more.
    fireEvent.change(within(palette).getByRole('combobox'), { target: { value: 'docu' } });
    expect(await within(palette).findByText('Restaurer une version · Documents')).toBeTruthy();
    expect(within(palette).getByText('Voir le journal · Documents')).toBeTruthy();
    expect(within(palette).queryByText('Sauvegarder maintenant · Documents')).toBeNull();
    expect(within(palette).queryByText('Surveiller le dossier · Documents')).toBeNull();
    expect(fake.called('run_backup')).toBe(0);
  });

  it('shows the first-job page when there is no job', async () => {
    const fake = backEnd('admin');
    fake.handlers.list_backup_jobs = () => [];
    fake.handlers.dashboard_overview = () => overview({ jobs_total: 0 });
    await renderAt('/');
    expect(
      await screen.findByRole('heading', { name: 'Protégez un premier dossier' }),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Créer ma première tâche' })).toBeTruthy();
  });

  it('sends a signed-out window to the sign-in screen and old addresses to their screens', async () => {
    backEnd('admin');
    sessionStorage.clear();
    const router = await renderAt('/journal');
    await vi.waitFor(() => expect(router.state.location.pathname).toBe('/connexion'));
    expect(screen.queryByLabelText('Identifiant')).toBeNull();
    expect(screen.getByLabelText('Code ou mot de passe')).toBeTruthy();
    cleanup();
    useAccounts.setState(accountsInitial, true);
    sessionStorage.setItem(SESSION_USER_KEY, 'u-1');
    const second = await renderAt('/preferences');
    await vi.waitFor(() => expect(second.state.location.pathname).toBe('/parametres'));
  });
});

describe('settings', () => {
  afterEach(() => forgetSettings());

  // The switch for every automatic success sits under the one for successes and waits for it.
  it.each([
    [true, false],
    [false, true],
  ])('with successes notified: %s, every success is locked: %s', async (onSuccess, locked) => {
    const fake = backEnd('admin');
    fake.handlers.get_settings = () => ({ ...DEFAULT_SETTINGS, notify_on_success: onSuccess });
    fake.handlers.app_info = () => ({
      version: '1.0.0',
      name: 'Kesto Backup',
      database_path: '/tmp/backup_app.sqlite3',
      platform: 'linux',
    });
    fake.handlers.update_settings = ({ payload }) => payload;
    await renderAt('/parametres');
    await act(async () => {
      await loadSettings();
    });
    const every = await screen.findByRole('switch', {
      name: 'Aussi pour chaque sauvegarde automatique réussie',
    });
    const switches = screen.getAllByRole('switch').map((element) => element.id);
    const successes = screen.getByRole('switch', { name: 'Signaler les sauvegardes réussies' });
    expect(switches.indexOf(every.id)).toBe(switches.indexOf(successes.id) + 1);
    expect(every.getAttribute('aria-checked')).toBe('false');
    expect((every as HTMLButtonElement).disabled).toBe(locked);
    if (locked) return;
    await act(async () => {
      fireEvent.click(every);
    });
    const saved = fake.calls.filter((call) => call.command === 'update_settings');
    expect(saved.map((call) => call.args.payload)).toEqual([
      { ...DEFAULT_SETTINGS, notify_every_success: true },
    ]);
  });
});
