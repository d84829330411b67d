// A back end with tasks and destinations in every state the task and destination screens show.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeFolders } from './support.mjs';

export async function signIn(page, shell, { name = 'Anna Martin', code = 'code-1234' } = {}) {
  await page.goto(shell.address);
  await page.getByLabel('Code ou mot de passe').waitFor();
  if (await page.getByText('Choisir un compte').count()) {
    await page.getByRole('button', { name: new RegExp(name) }).click();
  }
  await page.getByLabel('Code ou mot de passe').fill(code);
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
}

// Anna, the administrator (code-1234), and Paul, who may only look (code-5678).
export async function annaAndPaul(shell) {
  await shell.command('create_user', {
    payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
  });
  await shell.command('create_user', {
    payload: {
      username: 'paul',
      display_name: 'Paul Lefèvre',
      secret: 'code-5678',
      role: 'viewer',
    },
  });
}

export async function tasksAndDestinations(shell) {
  const { source, destination } = makeFolders(shell, 30, 200 * 1024);
  await annaAndPaul(shell);
  const documents = await shell.command('create_backup_job', {
    payload: {
      name: 'Documents personnels',
      source_path: source,
      destination_path: destination,
      backup_type: 'incremental',
      schedule: { frequency: 'daily', hour: 2, minute: 0 },
    },
  });
  await shell.command('run_backup', { jobId: documents.id });

  // A disabled task whose last run failed: its source went away.
  const photos = join(shell.home, 'Photos de famille très anciennes', 'Archives numérisées');
  const photosCopy = join(shell.home, 'Copies', 'Photos');
  mkdirSync(photos, { recursive: true });
  mkdirSync(photosCopy, { recursive: true });
  writeFileSync(join(photos, 'a.jpg'), 'x');
  const failing = await shell.command('create_backup_job', {
    payload: {
      name: 'Photos de famille',
      source_path: photos,
      destination_path: photosCopy,
      backup_type: 'mirror',
      is_enabled: false,
      schedule: { frequency: 'weekly', hour: 21, minute: 30, weekday: 5 },
    },
  });
  rmSync(photos, { recursive: true });
  await shell.command('run_backup', { jobId: failing.id }).catch(() => undefined);

  const projects = join(shell.home, 'Projets');
  const projectsCopy = join(shell.home, 'Copies', 'Projets');
  mkdirSync(projects);
  mkdirSync(projectsCopy);
  writeFileSync(join(projects, 'plan.md'), 'plan');
  const watched = await shell.command('create_backup_job', {
    payload: {
      name: 'Projets',
      source_path: projects,
      destination_path: projectsCopy,
      backup_type: 'full',
      schedule: { frequency: 'hourly', hour: 0, minute: 15 },
      filters: {
        exclude_patterns: ['node_modules', '*.tmp'],
        include_patterns: [],
        skip_hidden: true,
        follow_symlinks: false,
      },
    },
  });
  await shell.command('start_watch_job', { jobId: watched.id });
  writeFileSync(join(projects, 'notes.md'), 'notes');

  await shell.command('create_destination', {
    payload: { name: 'Disque de sauvegarde', path: destination, kind: 'external' },
  });
  await shell.command('create_destination', {
    payload: { name: 'Copies', path: join(shell.home, 'Copies'), kind: 'local' },
  });
  await shell.command('create_destination', {
    payload: { name: 'NAS du salon', path: '/mnt/nas-salon/sauvegardes', kind: 'network' },
  });
  return { source, destination, documents, failing, watched };
}
