// Browser tests of long histories against the real back end: a restore point of 20,000 files
// browsed as folders and a folder restored, a journal of 2,400 lines read to its oldest line and
// exported whole, and the working column of a 960-pixel window. Run with:
// node --test e2e/history.mjs (after npm run build and the build of kesto-backup-web).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { signIn } from './jobs-fixture.mjs';
import {
  expectNoSeriousViolations,
  filesUnder,
  browserForFile,
  openScreen,
  startWebShell,
} from './support.mjs';

const browser = browserForFile();

const FOLDERS = 20;
const FILES_PER_FOLDER = 1000;
const folderName = (i) => `dossier-${String(i).padStart(2, '0')}`;
const fileName = (i) => `f-${String(i).padStart(4, '0')}.txt`;

async function account(shell) {
  await shell.command('create_user', {
    payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
  });
}

async function job(shell, name) {
  const source = join(shell.home, name);
  const destination = join(shell.home, 'Sauvegardes', name);
  mkdirSync(source, { recursive: true });
  mkdirSync(destination, { recursive: true });
  const created = await shell.command('create_backup_job', {
    payload: { name, source_path: source, destination_path: destination, backup_type: 'full' },
  });
  return { ...created, source, destination };
}

describe('restore of a large point', () => {
  let shell;
  before(async () => {
    shell = await startWebShell();
  });
  after(async () => shell?.stop());

  test('20,000 files browsed into a folder, and the whole folder restored', async () => {
    await account(shell);
    const documents = await job(shell, 'Documents');
    for (let f = 0; f < FOLDERS; f += 1) {
      const folder = join(documents.source, folderName(f));
      mkdirSync(folder);
      for (let i = 0; i < FILES_PER_FOLDER; i += 1)
        writeFileSync(join(folder, fileName(i)), `${f}:${i}`);
    }
    await shell.command('run_backup', { jobId: documents.id });

    const { context, page } = await browser.newPage();
    const restoreBodies = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/restore_files')) restoreBodies.push(request.postDataJSON());
    });
    await signIn(page, shell);
    await openScreen(page, 'Restauration');
    const table = page.getByRole('grid', { name: 'Contenu de la version' });
    await table.waitFor({ timeout: 60_000 });
    assert.equal(await table.getAttribute('aria-rowcount'), String(FOLDERS + 1));
    const seven = table.getByRole('row', { name: new RegExp(folderName(7)) });
    await seven.getByText(/^1\s000 fichier\(s\)$/).waitFor();

    // Into the folder: its thousand files, of which only those in view are drawn.
    await seven.click();
    await page.getByRole('navigation', { name: 'Emplacement' }).getByText(folderName(7)).waitFor();
    assert.equal(await table.getAttribute('aria-rowcount'), String(FILES_PER_FOLDER + 1));
    assert.ok((await table.locator('tbody tr[data-index]').count()) < 80);
    await table.locator('tbody tr[data-index]').first().focus();
    await page.keyboard.press('End');
    await table.getByText(fileName(FILES_PER_FOLDER - 1)).waitFor();
    await expectNoSeriousViolations(page, 'restore: inside a folder of a large point');

    // Back at the top, the whole folder selected with one box.
    await page.getByRole('navigation', { name: 'Emplacement' }).getByRole('button').click();
    await table.getByLabel(`Sélectionner ${folderName(7)}/`).click();
    await page.getByText(/^1\s000 sélectionné\(s\) · /).waitFor();
    await page.getByRole('button', { name: /^Restaurer \(1\s000\)$/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Restaurer des fichiers' });
    const target = join(shell.home, 'Récupérés');
    await dialog.getByLabel('Restaurer vers').fill(target);
    await dialog.getByRole('button', { name: 'Restaurer' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 60_000 });
    const expected = Array.from(
      { length: FILES_PER_FOLDER },
      (_, i) => `${folderName(7)}/${fileName(i)}`,
    );
    assert.deepEqual(filesUnder(target), expected);
    assert.equal(restoreBodies.at(-1).payload.file_paths.length, FILES_PER_FOLDER);
    await context.close();
  });
});

describe('journal of a long history', () => {
  let shell;
  let photos;
  let total;
  before(async () => {
    shell = await startWebShell();
    await account(shell);
    photos = await job(shell, 'Photos');
    const documents = await job(shell, 'Documents');
    // 2,400 lines over the last days, written straight into the journal's table.
    const { database_path: database } = await shell.command('app_info');
    const values = [];
    const now = Date.now();
    for (let i = 0; i < 2400; i += 1) {
      const at = new Date(now - (2400 - i) * 180_000).toISOString().replace('Z', '+00:00');
      const jobId = i % 2 === 0 ? photos.id : documents.id;
      values.push(`(${jobId}, 'info', 'ligne ${String(i).padStart(4, '0')}', '${at}')`);
    }
    execFileSync('sqlite3', [database], {
      input: `INSERT INTO backup_logs (job_id, level, message, created_at) VALUES ${values.join(',')};`,
    });
    total = 0;
    for (let before = null; ;) {
      const page = await shell.command('recent_logs', {
        query: { limit: 2000, ...(before ? { before_id: before } : {}) },
      });
      total += page.length;
      if (page.length < 2000) break;
      before = page.at(-1).id;
    }
  });
  after(async () => shell?.stop());

  test('the oldest line reached by scrolling, every line exported, a filter by task', async () => {
    const { context, page } = await browser.newPage();
    await signIn(page, shell);
    await openScreen(page, 'Journal');
    const grid = page.getByRole('grid', { name: "Journal d'activité" });
    await grid.waitFor();
    const rows = grid.locator('tbody tr');
    assert.equal(await rows.count(), 500);
    // Lines of earlier days carry their date, on one line.
    const stamp = await rows.nth(499).locator('td').first().innerText();
    assert.match(stamp, /^\d{1,2} \S+ \d{2}:\d{2}:\d{2}$/);
    assert.match(
      await rows.nth(0).locator('td').nth(2).innerText(),
      /^(Photos|Documents|Application)$/,
    );

    // Scrolled to the end of the list, again and again: each time the next older lines come.
    for (let i = 0; i < 30 && (await grid.getByText('ligne 0000').count()) === 0; i += 1) {
      await grid.evaluate((table) => {
        table.parentElement.scrollTop = table.parentElement.scrollHeight;
      });
      await page.waitForTimeout(400);
    }
    await grid.getByText('ligne 0000').waitFor();
    assert.equal(await rows.count(), total);
    assert.equal(
      await page.getByRole('button', { name: 'Afficher les lignes plus anciennes' }).count(),
      0,
    );
    await expectNoSeriousViolations(page, 'journal: every line');

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Exporter' }).click(),
    ]);
    const lines = readFileSync(await download.path(), 'utf8').split('\n');
    assert.equal(lines.length, total);
    assert.ok(lines.some((line) => /\tINFO\tPhotos\tligne 0000$/.test(line)));
    assert.match(lines.at(-1), /\tApplication\tCompte « Anna Martin » créé/);

    // One task's lines only, and the export follows the filter.
    await page.getByLabel('Tâche', { exact: true }).selectOption({ label: 'Photos' });
    await page.waitForFunction(
      () =>
        [
          ...document.querySelectorAll(
            '[aria-label="Journal d\'activité"] tbody tr td:nth-child(3)',
          ),
        ].length > 0 &&
        [
          ...document.querySelectorAll(
            '[aria-label="Journal d\'activité"] tbody tr td:nth-child(3)',
          ),
        ].every((cell) => cell.textContent === 'Photos'),
    );
    const [photosExport] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Exporter' }).click(),
    ]);
    const photoLines = readFileSync(await photosExport.path(), 'utf8').split('\n');
    const expectedPhotos = (
      await shell.command('recent_logs', { query: { limit: 2000, job_id: photos.id } })
    ).length;
    assert.equal(photoLines.length, expectedPhotos);
    assert.ok(photoLines.every((line) => line.split('\t')[2] === 'Photos'));
    await page
      .getByText(`${expectedPhotos.toLocaleString('fr-FR')} ligne(s)`, { exact: false })
      .first()
      .waitFor();
    await context.close();
  });
});

describe('a 960-pixel window', () => {
  let shell;
  before(async () => {
    shell = await startWebShell();
    await account(shell);
    await job(shell, 'Documents');
  });
  after(async () => shell?.stop());

  test('the sidebar folds to icons and the working column keeps its room', async () => {
    const { context, page } = await browser.newPage({ width: 960, height: 640 });
    await signIn(page, shell);
    const main = page.getByRole('main');
    await main.getByRole('heading', { level: 1 }).first().waitFor();
    const sidebar = page.getByRole('complementary', { name: 'Barre latérale' });
    assert.ok((await sidebar.boundingBox()).width <= 64);
    assert.ok((await main.boundingBox()).width >= 760);
    const toggle = page.getByRole('button', { name: 'Barre latérale' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    await page.waitForFunction(
      () =>
        document.querySelector('aside[aria-label="Barre latérale"]').getBoundingClientRect().width >
        200,
    );
    await toggle.click();
    for (const screen of ['Tâches', 'Restauration', 'Journal']) {
      await openScreen(page, screen);
      await main.getByRole('heading', { level: 1 }).first().waitFor();
      assert.ok((await main.boundingBox()).width >= 760, screen);
      const overflow = await page.evaluate(() => {
        const element = document.getElementById('screen');
        return element.scrollWidth - element.clientWidth;
      });
      assert.equal(overflow, 0, `${screen} scrolls sideways`);
    }
    await context.close();
  });
});
