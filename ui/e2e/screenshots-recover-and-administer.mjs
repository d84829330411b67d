// Screenshots of the restore, log, accounts and settings screens and their dialogs in both themes
// at 960 × 640 and 1280 × 840, written to e2e/screenshots/ to be looked at.
// Run with: node e2e/screenshots-recover-and-administer.mjs
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS, launchBrowser, newPage, startWebShell } from './support.mjs';

const SIZES = [
  [960, 640],
  [1280, 840],
];

async function backEnd(shell) {
  await shell.command('create_user', {
    payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
  });
  await shell.command('create_user', {
    payload: {
      username: 'paul.lefevre',
      display_name: 'Paul Lefèvre',
      email: 'paul@example.org',
      secret: 'code-5678',
      role: 'viewer',
    },
  });
  await shell.command('create_user', {
    payload: { username: 'oscar', display_name: 'Oscar', secret: 'code-2345', role: 'operator' },
  });
  for (let i = 0; i < 6; i += 1) {
    await shell.command('login', { payload: { username: 'oscar', secret: 'faux' } }).catch(() => 0);
  }

  const source = join(shell.home, 'Documents');
  const destination = join(shell.home, 'Sauvegardes', 'Documents');
  const deep = join(source, 'Projets clients', 'Atelier Dupont', 'Devis et factures 2024');
  mkdirSync(deep, { recursive: true });
  mkdirSync(destination, { recursive: true });
  for (let i = 0; i < 40; i += 1) {
    writeFileSync(join(source, `note-${i}.txt`), 'x'.repeat(1000 * i));
  }
  for (let i = 0; i < 12; i += 1) {
    writeFileSync(
      join(deep, `facture-tres-longue-pour-voir-la-coupure-${i}.pdf`),
      'pdf'.repeat(900),
    );
  }
  const job = await shell.command('create_backup_job', {
    payload: {
      name: 'Documents personnels',
      source_path: source,
      destination_path: destination,
      backup_type: 'incremental',
    },
  });
  await shell.command('run_backup', { jobId: job.id });
  writeFileSync(join(source, 'note-3.txt'), 'changée');
  const second = await shell.command('run_backup', { jobId: job.id });
  await shell.command('restore_files', {
    payload: { run_id: second.id, target_path: join(shell.home, 'Restaurés', 'Tout') },
  });
  await shell.command('restore_files', {
    payload: {
      run_id: second.id,
      target_path: join(shell.home, 'Restaurés', 'Tout'),
      conflict: 'skip',
    },
  });
  writeFileSync(join(destination, 'note-5.txt'), 'abîmée');
  rmSync(join(destination, 'note-6.txt'));

  const photos = join(shell.home, 'Photos');
  const unplugged = join(shell.home, 'Disque externe');
  mkdirSync(photos);
  mkdirSync(unplugged);
  writeFileSync(join(photos, 'vacances.jpg'), 'jpg');
  const other = await shell.command('create_backup_job', {
    payload: {
      name: 'Photos de famille',
      source_path: photos,
      destination_path: unplugged,
      backup_type: 'full',
    },
  });
  await shell.command('run_backup', { jobId: other.id });
  rmSync(unplugged, { recursive: true });
  await shell.command('update_settings', {
    payload: {
      ...(await shell.command('get_settings')),
      filters: {
        exclude_patterns: ['node_modules', '*.tmp', '.cache'],
        include_patterns: [],
        min_size_bytes: null,
        max_size_bytes: null,
        skip_hidden: false,
        follow_symlinks: false,
      },
    },
  });
}

async function signIn(page, shell) {
  await page.goto(shell.address);
  await page.getByText('Choisir un compte').waitFor();
  await page.getByRole('button', { name: /Anna Martin/ }).click();
  await page.getByLabel('Code ou mot de passe').fill('code-1234');
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
}

const open = (page, label) =>
  page.getByRole('navigation', { name: 'Navigation' }).getByRole('link', { name: label }).click();

const STATES = [
  [
    '20-restore',
    async (page) => {
      await open(page, 'Restauration');
      await page
        .getByLabel('Tâche', { exact: true })
        .selectOption({ label: 'Documents personnels' });
      await page.getByText('2 sauvegarde(s) consultable(s)').waitFor();
      await page.getByRole('grid', { name: 'Contenu de la version' }).waitFor();
      await page.getByRole('button', { name: "Vérifier l'intégrité" }).click();
      await page.getByText(/altéré\(s\) et/).waitFor();
      await page.getByLabel(/Sélectionner note-1\.txt/).check();
      await page.getByLabel(/Sélectionner note-10\.txt/).check();
    },
  ],
  [
    '20b-restore-folder',
    async (page) => {
      const grid = page.getByRole('grid', { name: 'Contenu de la version' });
      for (const folder of ['Projets clients', 'Atelier Dupont', 'Devis et factures 2024']) {
        await grid.getByText(folder, { exact: true }).click();
      }
      await grid
        .getByText(/facture-tres-longue/)
        .first()
        .waitFor();
    },
  ],
  [
    '21-restore-dialog',
    async (page) => {
      await page.getByRole('button', { name: /^Restaurer \(/ }).click();
      await page.getByLabel('Restaurer vers').fill('/home/anna/Restaurés');
      await page.waitForTimeout(700);
    },
  ],
  [
    '22-restore-unplugged',
    async (page) => {
      await page.keyboard.press('Escape');
      await page.getByLabel('Tâche', { exact: true }).selectOption({ label: 'Photos de famille' });
      await page.getByText('Absent du support').first().waitFor();
    },
  ],
  [
    '23-log',
    async (page) => {
      await open(page, 'Journal');
      await page.getByRole('grid', { name: "Journal d'activité" }).waitFor();
    },
  ],
  [
    '24-log-clear',
    async (page) => {
      await page.getByRole('button', { name: 'Vider' }).click();
      await page.getByRole('dialog').waitFor();
    },
  ],
  [
    '25-accounts',
    async (page) => {
      await page.keyboard.press('Escape');
      await open(page, 'Comptes');
      await page.getByRole('row', { name: /Paul Lefèvre/ }).click();
    },
  ],
  [
    '26-account-dialog',
    async (page) => {
      await page.getByRole('button', { name: 'Modifier', exact: true }).click();
      await page.getByRole('dialog').waitFor();
    },
  ],
  [
    '27-settings-backup',
    async (page) => {
      await page.keyboard.press('Escape');
      await open(page, 'Réglages');
      await page.getByRole('heading', { name: 'Intégrité' }).waitFor();
    },
  ],
  [
    '28-settings-filters',
    (page) => page.getByRole('button', { name: 'Filtres', exact: true }).click(),
  ],
  ['29-settings-application', (page) => page.getByRole('button', { name: 'Application' }).click()],
  ['30-settings-data', (page) => page.getByRole('button', { name: 'Données' }).click()],
];

const browser = await launchBrowser();
mkdirSync(SHOTS, { recursive: true });
const shell = await startWebShell();
try {
  await backEnd(shell);
  for (const [width, height] of SIZES) {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await newPage(browser, { width, height, colorScheme });
      await signIn(page, shell);
      for (const [name, prepare] of STATES) {
        await prepare(page);
        await page.waitForTimeout(350);
        await page.screenshot({
          path: join(SHOTS, `${name}-${width}x${height}-${colorScheme}.png`),
        });
      }
      await context.close();
    }
  }
} finally {
  await shell.stop();
  await browser.close();
}
console.log(`screenshots in ${SHOTS}`);
