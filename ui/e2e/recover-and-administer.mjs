// Browser tests of the restore, log, accounts and settings screens against the real back end
// (kesto-backup-web on a temporary home, real folders). Run with:
// node --test e2e/recover-and-administer.mjs (after npm run build and the build of kesto-backup-web).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  expectNoSeriousViolations,
  filesUnder,
  browserForFile,
  openScreen,
  startWebShell,
} from './support.mjs';

const browser = browserForFile();

async function signIn(page, shell, name, code) {
  await page.goto(shell.address);
  await page.getByLabel('Code ou mot de passe').waitFor();
  if (await page.getByText('Choisir un compte').count()) {
    await page.getByRole('button', { name: new RegExp(name) }).click();
  }
  await page.getByLabel('Code ou mot de passe').fill(code);
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
}

async function signOut(page) {
  await page.getByRole('button', { name: /^Compte :/ }).click();
  await page.getByRole('menuitem', { name: 'Fermer la session' }).click();
  await page.waitForURL('**/connexion');
}

const statusBar = (page) => page.getByTestId('status-bar');

// A backed-up source of 520 plain files and three notes in a folder.
async function backedUpSource(shell) {
  const source = join(shell.home, 'Documents');
  const destination = join(shell.home, 'Sauvegardes');
  mkdirSync(join(source, 'notes'), { recursive: true });
  mkdirSync(destination);
  for (let i = 0; i < 520; i += 1) {
    writeFileSync(join(source, `fichier-${String(i).padStart(3, '0')}.txt`), `contenu ${i}`);
  }
  for (const name of ['alpha', 'beta', 'gamma']) {
    writeFileSync(join(source, 'notes', `${name}.txt`), `note ${name}`);
  }
  await shell.command('create_user', {
    payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
  });
  const job = await shell.command('create_backup_job', {
    payload: {
      name: 'Mes documents',
      source_path: source,
      destination_path: destination,
      backup_type: 'full',
    },
  });
  await shell.command('run_backup', { jobId: job.id });
  return { source, destination, job };
}

async function restoreInto(page, target) {
  const dialog = page.getByRole('dialog', { name: 'Restaurer des fichiers' });
  await dialog.waitFor();
  await dialog.getByLabel('Restaurer vers').fill(target);
  await dialog.getByRole('button', { name: 'Restaurer' }).click();
  await dialog.waitFor({ state: 'detached' });
  return dialog;
}

describe('restore', () => {
  let shell;
  before(async () => {
    shell = await startWebShell();
  });
  after(async () => shell?.stop());

  test('selected files, the whole version beyond the rows drawn, verification of a damaged store', async () => {
    const { destination } = await backedUpSource(shell);
    const { context, page } = await browser.newPage();
    const restoreBodies = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/restore_files')) restoreBodies.push(request.postDataJSON());
    });
    await signIn(page, shell, 'Anna Martin', 'code-1234');
    await openScreen(page, 'Restauration');
    await page.getByText('1 sauvegarde(s) consultable(s)').waitFor();
    const table = page.getByRole('grid', { name: 'Contenu de la version' });
    await table.waitFor();
    // The folder first, then the 520 files; only the rows in view are in the page.
    assert.equal(await table.getAttribute('aria-rowcount'), '522');
    assert.ok((await table.locator('tbody tr[data-index]').count()) < 60);
    await table.getByText('notes', { exact: true }).waitFor();
    await expectNoSeriousViolations(page, 'restore');

    // Two files picked out of a filtered list.
    await page.getByLabel('Filtrer par nom de fichier ou de dossier…').fill('NOTES/');
    await page.waitForFunction(
      () =>
        document.querySelectorAll('[aria-label="Contenu de la version"] tbody tr[data-index]')
          .length === 3,
    );
    await page.getByLabel('Sélectionner notes/alpha.txt').check();
    await page.getByLabel('Sélectionner notes/gamma.txt').check();
    await page.getByText(/^2 sélectionné\(s\) · /).waitFor();
    await page.getByRole('button', { name: 'Restaurer (2)' }).click();
    const dialog = page.getByRole('dialog', { name: 'Restaurer des fichiers' });
    await dialog.getByText('2 fichier(s) sélectionné(s).', { exact: false }).waitFor();
    await expectNoSeriousViolations(page, 'restore dialog');
    const picked = join(shell.home, 'Récupérés', 'deux');
    await restoreInto(page, picked);
    await statusBar(page)
      .getByText('Restauration terminée — 2 fichier(s) restauré(s)', { exact: false })
      .waitFor();
    assert.deepEqual(filesUnder(picked), ['notes/alpha.txt', 'notes/gamma.txt']);
    assert.deepEqual(restoreBodies.at(-1).payload.file_paths, [
      'notes/alpha.txt',
      'notes/gamma.txt',
    ]);
    await page.getByText('Aucune sélection : toute la version sera restaurée').waitFor();
    await page.getByText('Restaurations récentes').waitFor();

    // Nothing selected: the whole version, not the rows on screen.
    await page.getByLabel('Filtrer par nom de fichier ou de dossier…').fill('');
    await page.getByRole('button', { name: 'Restaurer tout' }).click();
    await page
      .getByText('Toute la version sera restaurée (523 fichier(s)).', { exact: false })
      .waitFor();
    const whole = join(shell.home, 'Récupérés', 'tout');
    await restoreInto(page, whole);
    await statusBar(page)
      .getByText('Restauration terminée — 523 fichier(s) restauré(s)', { exact: false })
      .waitFor();
    assert.equal(filesUnder(whole).length, 523);
    assert.equal('file_paths' in restoreBodies.at(-1).payload, false);

    // A stored copy damaged on its medium (other bytes, the same size and time) and another one
    // gone.
    const damaged = join(destination, 'notes', 'beta.txt');
    const { mtimeNs } = statSync(damaged, { bigint: true });
    writeFileSync(damaged, Buffer.from(readFileSync(damaged).map((byte) => byte ^ 0x20)));
    const nanoseconds = String(mtimeNs % 1_000_000_000n).padStart(9, '0');
    execFileSync('touch', ['-m', '-d', `@${mtimeNs / 1_000_000_000n}.${nanoseconds}`, damaged]);
    rmSync(join(destination, 'fichier-007.txt'));
    await page.getByRole('button', { name: "Vérifier l'intégrité" }).click();
    await page.getByText('1 fichier(s) altéré(s) et 1 introuvable(s) sur 523.').waitFor();
    await page.getByRole('status').getByText('notes/beta.txt').waitFor();

    // A restore that meets them says so after its result.
    await page.getByRole('button', { name: 'Restaurer tout' }).click();
    await restoreInto(page, join(shell.home, 'Récupérés', 'abîmé'));
    await statusBar(page)
      .getByText('Restauration terminée — 521 fichier(s) restauré(s)', { exact: false })
      .waitFor();
    await page.getByText("2 fichiers n'ont pas pu être restaurés").waitFor();
    await page.getByText('1 introuvable(s), 1 altéré(s). Le journal en donne le détail.').waitFor();
    await context.close();
  });
});

describe('log and settings', () => {
  let shell;
  before(async () => {
    shell = await startWebShell();
    await backedUpSource(shell);
    for (let i = 0; i < 3; i += 1) {
      await shell.command('update_settings', {
        payload: { ...(await shell.command('get_settings')), run_history_limit: 100 + i },
      });
    }
  });
  after(async () => shell?.stop());

  test('the search asks once, 250 ms after the last key; the export writes the listed lines', async () => {
    const { context, page } = await browser.newPage();
    const screenQueries = [];
    page.on('request', (request) => {
      if (!request.url().endsWith('/ipc/recent_logs')) return;
      const { query } = request.postDataJSON();
      if (query?.limit === 500) screenQueries.push({ at: Date.now(), query });
    });
    await signIn(page, shell, 'Anna Martin', 'code-1234');
    await openScreen(page, 'Journal');
    await page.getByRole('heading', { name: "Journal d'activité" }).waitFor();
    await page.getByText('Conservation : 90 jours.', { exact: false }).waitFor();
    await page.getByRole('grid', { name: "Journal d'activité" }).waitFor();
    await expectNoSeriousViolations(page, 'log');
    await page.waitForTimeout(400);
    screenQueries.length = 0;

    // Both times are taken in the page: the last key, and when the screen asks the back end.
    await page.evaluate(() => {
      const search = document.querySelector('input[type="search"]');
      search.addEventListener('input', () => (window.__lastKey = performance.now()));
      const fetchBefore = window.fetch;
      window.__asked = [];
      window.fetch = (url, init) => {
        if (String(url).endsWith('/ipc/recent_logs')) window.__asked.push(performance.now());
        return fetchBefore(url, init);
      };
    });
    await page
      .getByLabel('Rechercher dans le journal…')
      .pressSequentially('réglages', { delay: 60 });
    await page.waitForTimeout(900);
    assert.equal(screenQueries.length, 1, JSON.stringify(screenQueries));
    assert.equal(screenQueries[0].query.search, 'réglages');
    assert.equal(screenQueries[0].query.level, 'all');
    const { lastKey, asked } = await page.evaluate(() => ({
      lastKey: window.__lastKey,
      asked: window.__asked,
    }));
    assert.equal(asked.length, 1);
    assert.ok(asked[0] - lastKey >= 250, `${asked[0] - lastKey} ms`);
    const rows = page.getByRole('grid', { name: "Journal d'activité" }).locator('tbody tr');
    await page.waitForFunction(
      () => document.querySelectorAll('[aria-label="Journal d\'activité"] tbody tr').length === 3,
    );

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Exporter' }).click(),
    ]);
    const now = new Date();
    const day = [now.getFullYear(), now.getMonth() + 1, now.getDate()]
      .map((part) => String(part).padStart(2, '0'))
      .join('-');
    assert.equal(download.suggestedFilename(), `kesto-backup-journal-${day}.txt`);
    const listed = await shell.command('recent_logs', {
      query: { limit: 500, level: 'all', search: 'réglages' },
    });
    assert.equal(listed.length, await rows.count());
    const expected = listed
      .map((line) => `${line.created_at}\tINFO\tApplication\tRéglages généraux mis à jour.`)
      .join('\n');
    assert.equal(readFileSync(await download.path(), 'utf8'), expected);
    await statusBar(page).getByText('Journal exporté').waitFor();

    // A level tab narrows the list the same way.
    await page.getByLabel('Rechercher dans le journal…').fill('');
    await page.getByRole('button', { name: 'Succès' }).click();
    await page.getByText('Sauvegarde terminée', { exact: false }).first().waitFor();
    assert.equal(screenQueries.at(-1).query.level, 'success');

    await page.getByRole('button', { name: 'Vider' }).click();
    await page.getByRole('dialog', { name: 'Vider le journal ?' }).waitFor();
    await expectNoSeriousViolations(page, 'clear log');
    await page.getByRole('dialog').getByRole('button', { name: 'Vider' }).click();
    await statusBar(page)
      .getByText(/ligne\(s\) supprimée\(s\)/)
      .waitFor();
    await context.close();
  });

  test('retention fields are brought into range; a switch saves at once and stays', async () => {
    const { context, page } = await browser.newPage();
    await signIn(page, shell, 'Anna Martin', 'code-1234');
    await openScreen(page, 'Réglages');
    await page.getByRole('heading', { name: 'Réglages', exact: true }).waitFor();
    await expectNoSeriousViolations(page, 'settings: backup');

    const verify = page.getByRole('switch', { name: 'Vérifier après écriture' });
    assert.equal(await verify.getAttribute('aria-checked'), 'false');
    await verify.click();
    for (let i = 0; i < 20 && !(await shell.command('get_settings')).verify_after_write; i += 1) {
      await page.waitForTimeout(50);
    }
    assert.equal((await shell.command('get_settings')).verify_after_write, true);

    await page.getByRole('button', { name: 'Données' }).click();
    await expectNoSeriousViolations(page, 'settings: data');
    const catalogues = page.getByLabel('Catalogues conservés');
    await catalogues.fill('1');
    await catalogues.press('Tab');
    assert.equal(await catalogues.inputValue(), '2');
    const history = page.getByLabel('Exécutions conservées');
    await history.fill('douze');
    await history.press('Enter');
    assert.equal(await history.inputValue(), '102');
    await page.getByLabel('Journal (jours)').fill('45,6');
    await page.getByLabel('Journal (jours)').press('Enter');
    for (
      let i = 0;
      i < 20 && (await shell.command('get_settings')).log_retention_days !== 46;
      i += 1
    ) {
      await page.waitForTimeout(50);
    }
    const saved = await shell.command('get_settings');
    assert.equal(saved.catalog_retention_runs, 2);
    assert.equal(saved.run_history_limit, 102);
    assert.equal(saved.log_retention_days, 46);
    await page.getByText(/^Version [\d.]+$/).waitFor();
    const versions = page.getByRole('switch', { name: 'Conserver les versions remplacées' });
    assert.equal(await versions.getAttribute('aria-checked'), 'true');
    await versions.click();
    for (let i = 0; i < 20 && (await shell.command('get_settings')).keep_versions; i += 1) {
      await page.waitForTimeout(50);
    }
    assert.equal((await shell.command('get_settings')).keep_versions, false);

    await page.getByRole('button', { name: 'Filtres', exact: true }).click();
    await expectNoSeriousViolations(page, 'settings: filters');
    await page.getByRole('button', { name: 'Application' }).click();
    await expectNoSeriousViolations(page, 'settings: application');

    await page.reload();
    await page.getByRole('heading', { name: 'Réglages', exact: true }).waitFor();
    assert.equal(
      await page
        .getByRole('switch', { name: 'Vérifier après écriture' })
        .getAttribute('aria-checked'),
      'true',
    );
    await context.close();
  });
});

test('accounts: viewers and operators only read; an administrator cannot delete themself', async () => {
  const shell = await startWebShell();
  try {
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna Martin', secret: 'code-1234' },
    });
    await shell.command('create_user', {
      payload: { username: 'oscar', display_name: 'Oscar', secret: 'code-2345', role: 'operator' },
    });
    await shell.command('create_user', {
      payload: { username: 'vera', display_name: 'Véra', secret: 'code-3456', role: 'viewer' },
    });
    const { context, page } = await browser.newPage();
    const deletes = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/delete_user')) deletes.push(request.postDataJSON());
    });

    for (const [name, code] of [
      ['Véra', 'code-3456'],
      ['Oscar', 'code-2345'],
    ]) {
      await signIn(page, shell, name, code);
      await openScreen(page, 'Comptes');
      await page.getByText('3 compte(s) sur cette machine.').waitFor();
      assert.equal(
        await page.getByRole('grid', { name: 'Comptes' }).locator('tbody tr').count(),
        3,
      );
      for (const action of ['Ajouter un compte', 'Modifier', 'Supprimer']) {
        assert.equal(
          await page.getByRole('button', { name: action }).count(),
          0,
          `${name}: ${action}`,
        );
      }
      assert.equal(await page.getByRole('button', { name: /^Actions pour/ }).count(), 0);
      await page.getByRole('row', { name: /Anna Martin/ }).dblclick();
      assert.equal(await page.getByRole('dialog').count(), 0);
      if (name === 'Véra') {
        await openScreen(page, 'Journal');
        await page.getByRole('button', { name: 'Exporter' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Vider' }).count(), 0);
      }
      await signOut(page);
    }

    await signIn(page, shell, 'Anna Martin', 'code-1234');
    await openScreen(page, 'Comptes');
    const own = page.getByRole('row', { name: /Anna Martin/ });
    await own.getByText('(vous)').waitFor();
    await own.click();
    assert.equal(await page.getByRole('button', { name: 'Supprimer' }).isDisabled(), true);
    await own.press('Delete');
    await page
      .getByText('Vous ne pouvez pas supprimer le compte avec lequel vous êtes connecté.')
      .waitFor();
    await own.getByRole('button', { name: 'Actions pour Anna Martin' }).click();
    assert.equal(
      await page.getByRole('menuitem', { name: 'Supprimer' }).getAttribute('aria-disabled'),
      'true',
    );
    await page.keyboard.press('Escape');
    assert.equal(deletes.length, 0);
    await expectNoSeriousViolations(page, 'accounts');

    // Another account can be deleted after its confirmation.
    await page.getByRole('row', { name: /Oscar/ }).click();
    await page.getByRole('button', { name: 'Supprimer' }).click();
    await page.getByRole('dialog', { name: 'Supprimer « Oscar » ?' }).waitFor();
    await expectNoSeriousViolations(page, 'delete account');
    await page.getByRole('dialog').getByRole('button', { name: 'Supprimer' }).click();
    await statusBar(page).getByText('Compte supprimé — Oscar').waitFor();
    assert.equal(deletes.length, 1);

    await page.getByRole('button', { name: 'Ajouter un compte' }).click();
    const dialog = page.getByRole('dialog', { name: 'Nouveau compte' });
    await expectNoSeriousViolations(page, 'new account');
    await dialog.getByLabel('Identifiant').fill('  Lucie.B ');
    await dialog.getByLabel('Code ou mot de passe').fill('abc');
    assert.equal(await dialog.getByRole('button', { name: 'Créer le compte' }).isDisabled(), true);
    await dialog.getByLabel('Code ou mot de passe').fill('abcd');
    await dialog.getByRole('button', { name: 'Créer le compte' }).click();
    await dialog.waitFor({ state: 'detached' });
    const lucie = (await shell.command('list_users')).find((user) => user.username === 'lucie.b');
    assert.equal(lucie.display_name, 'Lucie.B');
    assert.equal(lucie.role, 'operator');

    await page.getByRole('row', { name: /Lucie\.B/ }).dblclick();
    const change = page.getByRole('dialog', { name: 'Modifier le compte' });
    await change.getByLabel('Nom affiché').fill('Lucie Bernard');
    await change.getByLabel('Rôle').selectOption('viewer');
    await change.getByRole('button', { name: 'Enregistrer' }).click();
    await change.waitFor({ state: 'detached' });
    await page
      .getByRole('row', { name: /Lucie Bernard/ })
      .getByText('Lecture seule')
      .waitFor();
    await context.close();
  } finally {
    await shell.stop();
  }
});
