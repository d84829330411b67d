// Browser tests of the task list, the task editor and the destinations against the real back end
// (kesto-backup-web on a temporary home with real folders). Run with: node e2e/jobs.mjs (after
// npm run build and the build of kesto-backup-web).
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { signIn } from './jobs-fixture.mjs';
import {
  expectNoSeriousViolations,
  browserForFile,
  makeFolders,
  startWebShell,
} from './support.mjs';

const browser = browserForFile();

// The error record a command answers, as the screens show it.
async function refusal(shell, name, args) {
  try {
    await shell.command(name, args);
  } catch (error) {
    return JSON.parse(error.message.replace(/^[^{]*/, '')).message;
  }
  throw new Error(`${name} was accepted`);
}

const statusBar = (page) => page.getByTestId('status-bar');

test('a task made in the editor runs from its row menu and shows on the dashboard', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 12, 32 * 1024);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    const { context, page } = await browser.newPage();
    await signIn(page, shell, { name: 'Anna' });
    await page.getByRole('link', { name: /^Tâches/ }).click();
    await page.getByRole('heading', { name: "Aucune tâche pour l'instant" }).waitFor();
    await page.getByRole('button', { name: 'Créer une tâche' }).click();
    await page.waitForURL('**/taches/nouvelle');

    await page.getByLabel('Nom de la tâche').fill('Mes documents');
    await page.getByLabel('Dossier à sauvegarder').fill(source);
    await page.getByLabel('Destination', { exact: true }).fill(destination);
    const warning = page.getByText('Un fichier supprimé de la source sera aussi supprimé');
    await page.getByRole('radio', { name: /Miroir/ }).check();
    await warning.waitFor();
    await page.getByRole('radio', { name: /Incrémentielle/ }).check();
    await warning.waitFor({ state: 'detached' });
    await page.getByLabel('Fréquence').selectOption({ label: 'Quotidienne' });
    assert.equal(await page.getByLabel('Heure').inputValue(), '2');
    await page.getByText('Chaque jour à 02 h 00').first().waitFor();
    await page.getByText('Dossier accessible en écriture.').nth(1).waitFor();
    await expectNoSeriousViolations(page, 'new task');

    await page.getByRole('button', { name: 'Créer la tâche' }).click();
    await page.waitForURL((url) => url.pathname === '/taches');
    await statusBar(page).getByText('Tâche créée — « Mes documents » est prête.').waitFor();
    const row = page.getByRole('row', { name: /Mes documents/ });
    await row.getByText('Jamais lancée').waitFor();
    assert.match(
      await row.locator('td').nth(3).innerText(),
      /^dans \d+ (min|h)$|^dans un instant$/,
    );

    await page.evaluate(() => {
      window.__bannerSeen = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="running-banner"]')) window.__bannerSeen = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.getByRole('button', { name: 'Actions pour Mes documents' }).click();
    await page.getByRole('menuitem', { name: 'Sauvegarder maintenant' }).click();
    await statusBar(page)
      .getByText(/^Sauvegarde terminée — 12 fichier\(s\) copié\(s\) · 384,0 Ko · 0 inchangé\(s\)$/)
      .waitFor({ timeout: 60_000 });
    assert.equal(await page.evaluate(() => window.__bannerSeen), true);
    await row.getByText('Réussie').waitFor();
    await row.click();
    await page
      .getByRole('complementary', { name: 'Détails de la tâche' })
      .getByText('384,0 Ko')
      .waitFor();
    await expectNoSeriousViolations(page, 'task list');

    await page.getByRole('link', { name: /^Tableau de bord/ }).click();
    await page.getByText('1 exécution(s)').waitFor();
    await page.getByText('384,0 Ko').first().waitFor();
    const bars = page.locator('[role="img"] .recharts-bar-rectangle path');
    await bars.first().waitFor();
    await page.getByRole('link', { name: /^Mes documents\s*à l'instant$/ }).waitFor();
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('path checks, refusals, the tab of tasks to check and the editor dialogs', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 2, 1024);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    const healthy = await shell.command('create_backup_job', {
      payload: {
        name: 'Saine',
        source_path: source,
        destination_path: destination,
        backup_type: 'full',
      },
    });
    // A disabled task whose last run failed: its source went away after it was saved.
    const gone = join(shell.home, 'Clé');
    const goneCopy = join(shell.home, 'Copie de la clé');
    mkdirSync(gone);
    mkdirSync(goneCopy);
    await shell.command('create_backup_job', {
      payload: {
        name: 'Clé débranchée',
        source_path: gone,
        destination_path: goneCopy,
        backup_type: 'full',
        is_enabled: false,
      },
    });
    rmSync(gone, { recursive: true });
    const jobs = await shell.command('list_backup_jobs');
    await shell.command('run_backup', { jobId: jobs[0].id }).catch(() => undefined);

    const { context, page } = await browser.newPage({ width: 960, height: 640 });
    await signIn(page, shell, { name: 'Anna' });
    await page.goto(`${shell.origin}/taches`);
    await page.getByRole('button', { name: 'À vérifier' }).click();
    await page
      .getByRole('row', { name: /Clé débranchée/ })
      .getByText('Échouée')
      .waitFor();
    assert.equal(await page.getByRole('row', { name: /Saine/ }).count(), 0);
    await page.getByRole('button', { name: 'Toutes' }).click();
    await page.getByRole('row', { name: /Saine/ }).waitFor();

    // A source that does not exist: the check says so, and saving answers the back end's message.
    await page.keyboard.press('Control+n');
    await page.waitForURL('**/taches/nouvelle');
    const missing = join(shell.home, 'Nulle part');
    await page.getByLabel('Nom de la tâche').fill('Introuvable');
    const started = Date.now();
    await page.getByLabel('Dossier à sauvegarder').fill(missing);
    await page.getByText('Vérification du dossier…').waitFor();
    await page
      .getByText(
        'Dossier introuvable. Le disque externe ou le partage réseau est peut-être déconnecté.',
      )
      .waitFor();
    assert.ok(Date.now() - started >= 400);
    const target = join(shell.home, 'Cible');
    mkdirSync(target);
    await page.getByLabel('Destination', { exact: true }).fill(target);
    const expected = await refusal(shell, 'create_backup_job', {
      payload: { name: 'x', source_path: missing, destination_path: target, backup_type: 'full' },
    });
    await page.getByRole('button', { name: 'Créer la tâche' }).click();
    const summary = page.getByRole('region', { name: 'Résumé' });
    await summary.getByRole('alert').getByText(expected).waitFor();

    // A mirror into a folder that already holds entries of its own asks first.
    const filled = join(shell.home, 'Disque plein');
    mkdirSync(join(filled, 'Ancien'), { recursive: true });
    writeFileSync(join(filled, 'notes.txt'), 'à garder');
    await page.getByLabel('Dossier à sauvegarder').fill(source + '-miroir');
    mkdirSync(source + '-miroir');
    await page.getByLabel('Destination', { exact: true }).fill(filled);
    await page.getByRole('radio', { name: /Miroir/ }).check();
    await page.getByRole('button', { name: 'Créer la tâche' }).click();
    const mirror = page.getByRole('dialog', { name: 'La destination contient déjà des fichiers' });
    await mirror.getByText(`« ${filled} » contient 2 élément(s)`).waitFor();
    await expectNoSeriousViolations(page, 'mirror confirmation');
    await mirror.getByRole('button', { name: 'Annuler' }).click();
    await mirror.waitFor({ state: 'detached' });
    assert.equal((await shell.command('list_backup_jobs')).length, 2);

    // Deleting from the editor.
    await page.goto(`${shell.origin}/taches/${healthy.id}/modifier`);
    await page.getByRole('button', { name: 'Supprimer' }).click();
    const confirm = page.getByRole('dialog', { name: 'Supprimer « Saine » ?' });
    await confirm
      .locator('strong', {
        hasText: 'Les fichiers déjà copiés dans la destination ne sont pas touchés',
      })
      .waitFor();
    await expectNoSeriousViolations(page, 'delete confirmation');
    await confirm.getByRole('button', { name: 'Supprimer la tâche' }).click();
    await page.waitForURL((url) => url.pathname === '/taches');
    await statusBar(page).getByText('Tâche supprimée — « Saine » a été retirée.').waitFor();
    assert.equal((await shell.command('list_backup_jobs')).length, 1);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('destinations: add, figures once per disk, a refused removal keeps the card', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 1, 16);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    const { context, page } = await browser.newPage();
    await signIn(page, shell, { name: 'Anna' });
    await page.goto(`${shell.origin}/destinations`);
    await page.getByRole('heading', { name: 'Aucune destination enregistrée' }).waitFor();
    await page.getByRole('button', { name: 'Ajouter une destination' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ajouter une destination' });
    await dialog.getByLabel('Nom').fill('Disque de sauvegarde');
    await dialog.getByLabel('Dossier').fill(destination);
    assert.equal(await dialog.getByLabel('Type de support').inputValue(), 'external');
    await dialog.getByText('Dossier accessible en écriture.').waitFor();
    await expectNoSeriousViolations(page, 'destination dialog');
    await dialog.getByRole('button', { name: 'Ajouter' }).click();
    await dialog.waitFor({ state: 'detached' });
    await statusBar(page).getByText('Destination ajoutée — Disque de sauvegarde').waitFor();
    const card = page.getByRole('group', { name: 'Disque de sauvegarde' });
    await card.getByText('Accessible', { exact: true }).waitFor();
    await card.getByText(/ libres$/).waitFor();

    // A second folder on the same disk: its free space is counted once.
    const other = join(shell.home, 'Autre');
    mkdirSync(other);
    await shell.command('create_destination', { payload: { name: 'Autre dossier', path: other } });
    await shell.command('create_backup_job', {
      payload: {
        name: 'Docs',
        source_path: source,
        destination_path: destination,
        backup_type: 'full',
      },
    });
    await page.locator('#screen').getByRole('button', { name: 'Actualiser' }).click();
    const second = page.getByRole('group', { name: 'Autre dossier' });
    await second.waitFor();
    await card.getByText('1 tâche(s)').waitFor();
    const free = (await card.getByText(/ libres$/).innerText()).replace(/ libres$/, '');
    assert.equal(free, (await second.getByText(/ libres$/).innerText()).replace(/ libres$/, ''));
    const figure = page.locator('section[aria-label="Chiffres des destinations"] > div').nth(1);
    assert.match(await figure.innerText(), new RegExp(`Espace libre\\s+${free}`));
    await page.getByText('2 accessible(s) en ce moment').waitFor();
    await expectNoSeriousViolations(page, 'destinations');

    await card.getByRole('button', { name: 'Actions pour Disque de sauvegarde' }).click();
    await page.getByRole('menuitem', { name: 'Retirer de la liste' }).click();
    const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'Suppression impossible' });
    await toast
      .getByText("1 tâche(s) sauvegardent encore vers cette destination. Modifiez-les d'abord.")
      .waitFor();
    await page.waitForTimeout(300);
    assert.equal(await card.count(), 1);
    assert.equal((await shell.command('list_destinations')).length, 2);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('a viewer sees the tasks and destinations without any action that changes them', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 1, 16);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    await shell.command('create_user', {
      payload: { username: 'paul', display_name: 'Paul', secret: 'code-5678', role: 'viewer' },
    });
    const job = await shell.command('create_backup_job', {
      payload: {
        name: 'Docs',
        source_path: source,
        destination_path: destination,
        backup_type: 'full',
      },
    });
    await shell.command('create_destination', { payload: { name: 'Disque', path: destination } });
    const { context, page } = await browser.newPage();
    await signIn(page, shell, { name: 'Paul', code: 'code-5678' });
    const forbidden =
      /^(Nouvelle tâche|Créer une tâche|Sauvegarder|Sauvegarder maintenant|Arrêter|Modifier|Supprimer|Enregistrer|Ajouter|Surveiller le dossier|Arrêter la surveillance|Retirer de la liste)$/;

    await page.goto(`${shell.origin}/taches`);
    await page.getByRole('row', { name: /Docs/ }).click();
    const panel = page.getByRole('complementary', { name: 'Détails de la tâche' });
    await panel.getByText('Planification').waitFor();
    assert.equal(await page.getByRole('button', { name: forbidden }).count(), 0);
    for (const name of ['Exécution automatique', 'Surveiller le dossier']) {
      assert.equal(await panel.getByRole('switch', { name }).isDisabled(), true);
    }
    await page.getByRole('button', { name: 'Actions pour Docs' }).click();
    const items = await page.getByRole('menuitem').allInnerTexts();
    assert.deepEqual(
      items.map((text) => text.trim()),
      ['Afficher la source', 'Afficher la destination'],
    );
    await page.keyboard.press('Escape');
    await page.getByRole('row', { name: /Docs/ }).press('Delete');
    assert.equal(await page.getByRole('dialog').count(), 0);

    await page.getByRole('row', { name: /Docs/ }).dblclick();
    await page.waitForURL(`**/taches/${job.id}/modifier`);
    await page.getByRole('heading', { name: 'Résumé' }).waitFor();
    assert.equal(await page.getByLabel('Nom de la tâche').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: forbidden }).count(), 0);

    await page.goto(`${shell.origin}/taches/nouvelle`);
    await page.waitForURL((url) => url.pathname === '/taches');
    await page.keyboard.press('Control+n');
    await page.waitForTimeout(200);
    assert.equal(new URL(page.url()).pathname, '/taches');

    await page.goto(`${shell.origin}/destinations`);
    await page.getByRole('group', { name: 'Disque' }).waitFor();
    assert.equal(await page.getByRole('button', { name: forbidden }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Actions pour Disque' }).count(), 0);
    await context.close();
  } finally {
    await shell.stop();
  }
});
