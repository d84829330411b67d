// Browser tests of the screens against the real back end (kesto-backup-web on a temporary home),
// driven in Debian's chromium. Run with: node e2e/run.mjs (after npm run build and the build of
// kesto-backup-web).
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  expectNoSeriousViolations,
  filesUnder,
  browserForFile,
  legacyDigest,
  makeFolders,
  SHOTS,
  startWebShell,
} from './support.mjs';

const browser = browserForFile();

async function createFirstAccount(
  page,
  { name = 'Anna Martin', username = 'anna', code = 'code-1234' } = {},
) {
  await page.getByLabel('Votre nom').fill(name);
  await page.getByLabel('Identifiant').fill(username);
  await page.getByLabel('Code ou mot de passe').fill(code);
  await page.getByLabel('Confirmation').fill(code);
  await page.getByRole('button', { name: 'Commencer' }).click();
}

describe('accounts', () => {
  let shell;
  before(async () => {
    shell = await startWebShell();
  });
  after(async () => shell?.stop());

  test('first start, first account, sign-out, sign-in, lock', async () => {
    const { context, page } = await browser.newPage();
    await page.goto(shell.address);
    await page.waitForURL('**/bienvenue');
    await page.getByRole('heading', { name: 'Créer votre compte' }).waitFor();
    assert.equal(await page.title(), 'Kesto Backup');
    assert.ok(!page.url().includes('token='), page.url());
    await expectNoSeriousViolations(page, 'first account');

    await page.getByLabel('Code ou mot de passe').fill('abcd');
    await page.getByLabel('Confirmation').fill('abce');
    await page.getByText('Les deux saisies ne correspondent pas.').waitFor();
    await createFirstAccount(page);
    await page.waitForURL((url) => url.pathname === '/');
    await page.getByRole('heading', { name: 'Protégez un premier dossier' }).waitFor();
    assert.equal(await page.title(), 'Kesto Backup');
    await expectNoSeriousViolations(page, 'dashboard');

    await page.getByRole('button', { name: /^Compte/ }).click();
    await page.getByRole('menuitem', { name: 'Fermer la session' }).click();
    await page.waitForURL('**/connexion');
    await page.getByText('Session fermée').waitFor();
    // One account: only the code is asked for.
    assert.equal(await page.getByLabel('Identifiant').count(), 0);
    await expectNoSeriousViolations(page, 'sign-in');

    const code = page.getByLabel('Code ou mot de passe');
    await code.fill('mauvais');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByText('Connexion refusée').waitFor();
    assert.equal(await code.inputValue(), '');
    assert.ok(await code.evaluate((el) => el === document.activeElement));

    await code.fill('code-1234');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.waitForURL((url) => url.pathname === '/');
    await page.getByText('Bienvenue, Anna Martin').waitFor();

    await page.keyboard.press('Control+l');
    const lock = page.getByRole('dialog', { name: 'Session verrouillée' });
    await lock.waitFor();
    await expectNoSeriousViolations(page, 'lock');
    await page.reload();
    await lock.waitFor();
    await lock.getByLabel('Code ou mot de passe').fill('code-1234');
    await lock.getByRole('button', { name: 'Déverrouiller' }).click();
    await lock.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Protégez un premier dossier' }).waitFor();
    await context.close();
  });
});

test('an old account list is imported once and its key removed', async () => {
  const shell = await startWebShell();
  try {
    const { context, page } = await browser.newPage();
    await page.goto(shell.address);
    await page.waitForURL('**/bienvenue');
    const old = [
      {
        username: 'claire',
        displayName: 'Claire Dubois',
        salt: 's1',
        passwordHash: legacyDigest('s1', 'ancien1'),
      },
      {
        username: 'paul',
        displayName: 'Paul',
        role: 'viewer',
        salt: 's2',
        passwordHash: legacyDigest('s2', 'ancien2'),
      },
    ];
    await page.evaluate(
      (list) => localStorage.setItem('kesto_backup_users_v2', JSON.stringify(list)),
      old,
    );
    await page.reload();
    await page.waitForURL('**/connexion');
    await page.getByText('2 compte(s) repris').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kesto_backup_users_v2')), null);
    await page.getByText('Choisir un compte').waitFor();
    await page.reload();
    await page.getByRole('button', { name: /Claire Dubois/ }).waitFor();
    assert.equal((await shell.command('list_users')).length, 2);

    await page.getByRole('button', { name: /Claire Dubois/ }).click();
    await page.getByLabel('Code ou mot de passe').fill('ancien1');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByText('Bienvenue, Claire Dubois').waitFor();
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('Ctrl+K runs a backup from the palette: running banner, then the result', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 400, 256 * 1024);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    await shell.command('create_backup_job', {
      payload: {
        name: 'Mes documents',
        source_path: source,
        destination_path: destination,
        backup_type: 'full',
      },
    });
    const { context, page } = await browser.newPage();
    await page.goto(shell.address);
    await page.getByLabel('Code ou mot de passe').fill('code-1234');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByRole('heading', { name: 'Bonjour Anna' }).waitFor();

    await page.evaluate(() => {
      window.__bannerSeen = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="running-banner"]')) window.__bannerSeen = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Recherche et actions' });
    await palette.waitFor();
    await page.keyboard.type('Mes documents');
    await palette
      .getByRole('group', { name: 'Sauvegarder maintenant' })
      .getByRole('option', { name: 'Mes documents' })
      .click();
    await palette.waitFor({ state: 'detached' });
    await page
      .getByTestId('status-bar')
      .getByText(/Sauvegarde terminée — 400 fichier\(s\) copié\(s\)/)
      .waitFor({ timeout: 60_000 });
    assert.equal(await page.evaluate(() => window.__bannerSeen), true);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('a mirror that would delete most of its copies asks first, then deletes that count', async () => {
  const shell = await startWebShell();
  try {
    const { source, destination } = makeFolders(shell, 30, 1024);
    await shell.command('create_user', {
      payload: { username: 'anna', display_name: 'Anna', secret: 'code-1234' },
    });
    const job = await shell.command('create_backup_job', {
      payload: {
        name: 'Miroir',
        source_path: source,
        destination_path: destination,
        backup_type: 'mirror',
      },
    });
    assert.equal((await shell.command('run_backup', { jobId: job.id })).status, 'success');
    for (let i = 1; i < 30; i += 1) rmSync(join(source, `fichier-${i}.txt`));

    const { context, page } = await browser.newPage();
    await page.goto(shell.address);
    await page.getByLabel('Code ou mot de passe').fill('code-1234');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByRole('heading', { name: 'Bonjour Anna' }).waitFor();
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Recherche et actions' });
    await page.keyboard.type('Miroir');
    await palette
      .getByRole('group', { name: 'Sauvegarder maintenant' })
      .getByRole('option', { name: 'Miroir' })
      .click();
    const dialog = page.getByRole('dialog', { name: 'Confirmer la suppression' });
    await dialog.waitFor({ timeout: 30_000 });
    assert.match(await dialog.innerText(), /29/);
    assert.equal(filesUnder(destination).length, 30); // nothing deleted before the answer
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'mirror-confirm-deletions.png') });
    await dialog.getByRole('button', { name: 'Supprimer 29 fichier(s) et relancer' }).click();
    await page
      .getByTestId('status-bar')
      .getByText(/Sauvegarde terminée/)
      .waitFor({ timeout: 30_000 });
    // The user's files: what the mirror deleted stays restorable in the store's version area.
    const [kept, versions] = [[], []];
    for (const path of filesUnder(destination)) {
      (path.startsWith('.kesto-versions/') ? versions : kept).push(path);
    }
    assert.deepEqual(kept, ['fichier-0.txt']);
    assert.ok(versions.length > 0);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('without a token the page shows only the desktop card', async () => {
  const shell = await startWebShell();
  try {
    const { context, page } = await browser.newPage();
    await page.goto(`${shell.origin}/taches`);
    await page.getByRole('heading', { name: "Ouvrez l'application desktop" }).waitFor();
    assert.equal(await page.getByRole('navigation').count(), 0);
    assert.equal(await page.getByRole('button').count(), 0);
    await context.close();
  } finally {
    await shell.stop();
  }
});
