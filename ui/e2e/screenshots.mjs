// Screenshots of the main states in both themes at 960 × 640 and 1280 × 840, written to
// e2e/screenshots/ to be looked at. Run with: node e2e/screenshots.mjs
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS, launchBrowser, makeFolders, newPage, startWebShell } from './support.mjs';

const SIZES = [
  [960, 640],
  [1280, 840],
];

async function signIn(page, shell, code = 'code-1234') {
  await page.goto(shell.address);
  await page.getByLabel('Code ou mot de passe').waitFor();
  if (await page.getByText('Choisir un compte').count()) {
    await page.getByRole('button', { name: /Anna Martin/ }).click();
  }
  await page.getByLabel('Code ou mot de passe').fill(code);
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
}

async function shoot(browser, shell, name, prepare) {
  for (const [width, height] of SIZES) {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await newPage(browser, { width, height, colorScheme });
      await prepare(page);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}-${colorScheme}.png`) });
      await context.close();
    }
  }
}

async function richBackEnd(shell) {
  const { source, destination } = makeFolders(shell, 30, 200 * 1024);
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
  writeFileSync(join(source, 'nouveau.txt'), 'nouveau');
  await shell.command('run_backup', { jobId: documents.id });

  const photos = join(shell.home, 'Photos de famille très anciennes', 'Archives numérisées');
  mkdirSync(photos, { recursive: true });
  writeFileSync(join(photos, 'a.jpg'), 'x');
  const lost = join(shell.home, 'Disque débranché');
  mkdirSync(lost);
  const failing = await shell.command('create_backup_job', {
    payload: {
      name: 'Photos de famille',
      source_path: photos,
      destination_path: lost,
      backup_type: 'mirror',
    },
  });
  rmSync(photos, { recursive: true });
  await shell.command('run_backup', { jobId: failing.id }).catch(() => undefined);
  rmSync(lost, { recursive: true });

  const projects = join(shell.home, 'Projets');
  mkdirSync(projects);
  await shell
    .command('create_backup_job', {
      payload: {
        name: 'Projets',
        source_path: projects,
        destination_path: destination + '-projets',
        backup_type: 'full',
      },
    })
    .catch(async () => {
      mkdirSync(destination + '-projets');
      await shell.command('create_backup_job', {
        payload: {
          name: 'Projets',
          source_path: projects,
          destination_path: destination + '-projets',
          backup_type: 'full',
        },
      });
    });
}

const browser = await launchBrowser();
rmSync(SHOTS, { recursive: true, force: true });
mkdirSync(SHOTS, { recursive: true });
try {
  const fresh = await startWebShell();
  await shoot(browser, fresh, '01-first-account', async (page) => {
    await page.goto(fresh.address);
    await page.getByRole('heading', { name: 'Créer votre compte' }).waitFor();
  });
  await fresh.command('create_user', {
    payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
  });
  await shoot(browser, fresh, '02-sign-in-one', async (page) => {
    await page.goto(fresh.address);
    await page.getByRole('button', { name: 'Se connecter' }).waitFor();
  });
  await shoot(browser, fresh, '03-first-job', async (page) => {
    await signIn(page, fresh);
    await page.getByRole('heading', { name: 'Protégez un premier dossier' }).waitFor();
  });
  await fresh.stop();

  const rich = await startWebShell();
  await richBackEnd(rich);
  await shoot(browser, rich, '04-sign-in-several', async (page) => {
    await page.goto(rich.address);
    await page.getByText('Choisir un compte').waitFor();
  });
  await shoot(browser, rich, '05-dashboard', async (page) => {
    await signIn(page, rich);
    await page.getByRole('heading', { name: 'Bonjour Anna' }).waitFor();
  });
  await shoot(browser, rich, '06-dashboard-scrolled', async (page) => {
    await signIn(page, rich);
    await page.getByRole('heading', { name: 'Activité récente' }).scrollIntoViewIfNeeded();
  });
  await shoot(browser, rich, '07-palette', async (page) => {
    await signIn(page, rich);
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: 'Recherche et actions' }).waitFor();
  });
  await shoot(browser, rich, '08-lock', async (page) => {
    await signIn(page, rich);
    await page.keyboard.press('Control+l');
    await page.getByRole('dialog', { name: 'Session verrouillée' }).waitFor();
  });
  await shoot(browser, rich, '09-menus', async (page) => {
    await signIn(page, rich);
    await page.getByRole('button', { name: 'Fichier' }).click();
  });
  await shoot(browser, rich, '10-collapsed', async (page) => {
    await signIn(page, rich);
    await page.keyboard.press('Control+b');
  });
  await shoot(browser, rich, '11-outside', async (page) => {
    await page.goto(rich.origin + '/');
    await page.getByText("Ouvrez l'application desktop").waitFor();
  });
  await rich.stop();
} finally {
  await browser.close();
}
console.log(`screenshots in ${SHOTS}`);
