// Screenshots of the task and destination screens with data, in both themes at 960 × 640 and
// 1280 × 840, written to e2e/screenshots/jobs/ to be looked at. Run with:
// node e2e/jobs-screenshots.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tasksAndDestinations, signIn } from './jobs-fixture.mjs';
import { SHOTS, launchBrowser, newPage, startWebShell } from './support.mjs';

const OUT = join(SHOTS, 'jobs');
const SIZES = [
  [960, 640],
  [1280, 840],
];

async function shoot(browser, name, prepare) {
  for (const [width, height] of SIZES) {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await newPage(browser, { width, height, colorScheme });
      await prepare(page);
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(OUT, `${name}-${width}x${height}-${colorScheme}.png`) });
      await context.close();
    }
  }
}

const browser = await launchBrowser();
mkdirSync(OUT, { recursive: true });
const shell = await startWebShell();
try {
  const { documents } = await tasksAndDestinations(shell);
  const tasks = async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/taches`);
    await page.getByRole('grid', { name: 'Tâches' }).waitFor();
  };
  await shoot(browser, '20-tasks', async (page) => {
    await tasks(page);
    await page.getByRole('row', { name: /Documents personnels/ }).click();
  });
  await shoot(browser, '21-tasks-menu', async (page) => {
    await tasks(page);
    await page.getByRole('row', { name: /Photos de famille/ }).click();
    await page.getByRole('button', { name: 'Actions pour Photos de famille' }).click();
  });
  await shoot(browser, '22-editor', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/taches/${documents.id}/modifier`);
    await page.getByRole('heading', { name: 'Résumé' }).waitFor();
    await page.getByText('Dossier accessible en écriture.').first().waitFor();
  });
  await shoot(browser, '23-editor-scrolled', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/taches/${documents.id}/modifier`);
    await page.getByRole('switch', { name: 'Filtres propres à cette tâche' }).click();
    await page.getByRole('heading', { name: 'Filtres' }).scrollIntoViewIfNeeded();
  });
  await shoot(browser, '24-new-task', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/taches/nouvelle`);
    await page.getByLabel('Nom de la tâche').fill('Musique');
    await page.getByLabel('Dossier à sauvegarder').fill(join(shell.home, 'Musique'));
    await page.getByRole('radio', { name: /Miroir/ }).check();
    await page.getByText('Dossier introuvable', { exact: false }).first().waitFor();
  });
  await shoot(browser, '25-delete-task', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/taches/${documents.id}/modifier`);
    await page.getByRole('button', { name: 'Supprimer' }).click();
    await page.getByRole('alertdialog').or(page.getByRole('dialog')).waitFor();
  });
  await shoot(browser, '26-destinations', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/destinations`);
    await page.getByText('Supports déclarés').waitFor();
  });
  await shoot(browser, '27-destination-dialog', async (page) => {
    await signIn(page, shell);
    await page.goto(`${shell.origin}/destinations`);
    await page.getByRole('button', { name: 'Ajouter' }).click();
    await page.getByLabel('Nom').fill('Clé USB');
    await page.getByLabel('Dossier').fill(shell.home);
    await page.getByText('Dossier accessible en écriture.').waitFor();
  });
  writeFileSync(join(OUT, '.done'), '');
} finally {
  await shell.stop();
  await browser.close();
}
console.log(`screenshots in ${OUT}`);
