// Browser tests of the palette's task search, the one tab stop of each list, what a role that
// cannot use a control is told, the sign-in messages and the folders that jobs use outside the
// registered destinations, against the real back end. Run with: node --test
// e2e/keyboard-and-roles.mjs (after npm run build and the build of kesto-backup-web).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { annaAndPaul, signIn } from './jobs-fixture.mjs';
import {
  expectNoSeriousViolations,
  browserForFile,
  openScreen,
  startWebShell,
} from './support.mjs';

const browser = browserForFile();

const TASKS = [
  'Agenda',
  'Bureau',
  'Comptabilité',
  'Contrats',
  'Courrier',
  'Dessins',
  'Factures',
  'Fiches de paie',
  'Impôts',
  'Musique',
  'Documents',
  'Vidéos',
];

// An administrator, a viewer, and the tasks above, each writing into its own folder of one
// registered disk, except "Vidéos", whose folder lies outside it and is not there.
async function manyTasks(shell) {
  await annaAndPaul(shell);
  const disk = join(shell.home, 'Disque');
  const jobs = {};
  for (const name of TASKS) {
    const source = join(shell.home, 'Sources', name);
    mkdirSync(source, { recursive: true });
    const destination =
      name === 'Vidéos' ? join(shell.home, 'Ailleurs', 'Vidéos') : join(disk, name);
    if (name !== 'Vidéos') mkdirSync(destination, { recursive: true });
    jobs[name] = await shell.command('create_backup_job', {
      payload: {
        name,
        source_path: source,
        destination_path: destination,
        backup_type: 'incremental',
        schedule: { frequency: 'manual', hour: 2, minute: 0 },
      },
    });
  }
  await shell.command('create_destination', {
    payload: { name: 'Disque de sauvegarde', path: disk, kind: 'external' },
  });
  await shell.command('create_destination', {
    payload: { name: 'Clé USB', path: join(shell.home, 'Clé'), kind: 'external' },
  });
  mkdirSync(join(shell.home, 'NAS'));
  await shell.command('create_destination', {
    payload: { name: 'NAS', path: join(shell.home, 'NAS'), kind: 'network' },
  });
  return jobs;
}

// The elements that Tab visits from `start` until focus leaves `within`, each described.
async function tabStopsIn(page, start, within) {
  await start.focus();
  const stops = [];
  for (let i = 0; i < 60; i += 1) {
    await page.keyboard.press('Tab');
    const inside = await within.evaluate((root) => root.contains(document.activeElement));
    if (!inside) {
      if (stops.length > 0) return stops;
      continue;
    }
    stops.push(
      await page.evaluate(() => {
        const element = document.activeElement;
        return `${element.tagName.toLowerCase()} ${element.getAttribute('aria-label') ?? element.textContent.slice(0, 40)}`;
      }),
    );
  }
  return stops;
}

const focusedLabel = (page) =>
  page.evaluate(
    () => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent,
  );

test('the palette finds a task by part of its name, with its actions', async () => {
  const shell = await startWebShell();
  try {
    const jobs = await manyTasks(shell);
    const { context, page } = await browser.newPage();
    await signIn(page, shell);
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Recherche et actions' });
    await palette.waitFor();
    // The label of each option shown, without its hint.
    const shownNames = () =>
      palette.evaluate((root) =>
        [...root.querySelectorAll('[cmdk-item]')].map((item) => item.children[1].textContent),
      );
    const headings = () =>
      palette.evaluate((root) =>
        [...root.querySelectorAll('[cmdk-group]:not([hidden]) [cmdk-group-heading]')].map(
          (heading) => heading.textContent,
        ),
      );
    // Before anything is typed, the tasks are not listed one by one.
    assert.ok(!(await headings()).includes('Tâches'));

    // Agenda is the oldest of twelve tasks: beyond the eight that the run and watch groups list.
    await page.keyboard.type('agen');
    await palette.getByRole('option', { name: /^Agenda/ }).waitFor();
    assert.deepEqual(await headings(), ['Tâches']);
    let names = await shownNames();
    for (const action of [
      'Agenda',
      'Sauvegarder maintenant · Agenda',
      'Surveiller le dossier · Agenda',
      'Restaurer une version · Agenda',
      'Voir le journal · Agenda',
      'Afficher la source · Agenda',
      'Afficher la destination · Agenda',
    ]) {
      assert.ok(names.includes(action), `${action} in ${JSON.stringify(names)}`);
    }

    // Documents is among those eight: running and watching it stay in their groups, once.
    await page.getByRole('combobox').fill('doc');
    await palette.getByRole('option', { name: /^Restaurer une version · Documents/ }).waitFor();
    assert.deepEqual((await headings()).sort(), [
      'Sauvegarder maintenant',
      'Surveillance',
      'Tâches',
    ]);
    names = await shownNames();
    for (const action of [
      'Documents',
      'Surveiller · Documents',
      'Restaurer une version · Documents',
      'Voir le journal · Documents',
      'Afficher la source · Documents',
    ]) {
      assert.ok(names.includes(action), `${action} in ${JSON.stringify(names)}`);
    }
    assert.ok(!names.includes('Sauvegarder maintenant · Documents'), JSON.stringify(names));
    // Nothing that merely holds the letters d, o, c in that order.
    assert.ok(
      names.every((name) => /doc/i.test(name)),
      JSON.stringify(names),
    );
    await expectNoSeriousViolations(page, 'palette searching a task');

    await palette.getByRole('option', { name: 'Voir le journal · Documents' }).click();
    await page.waitForURL('**/journal');
    assert.equal(
      await page.getByLabel('Tâche', { exact: true }).inputValue(),
      String(jobs.Documents.id),
    );

    await page.keyboard.press('Control+k');
    await page.keyboard.type('documents');
    await palette
      .locator('[cmdk-group]')
      .filter({ has: page.locator('[cmdk-group-heading]', { hasText: 'Tâches' }) })
      .getByRole('option')
      .first()
      .click();
    await page.waitForURL(`**/taches/${jobs.Documents.id}/modifier`);
    await page.getByRole('heading', { name: 'Documents', level: 1 }).waitFor();
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('Tab passes each list once; the arrow keys reach rows and their actions', async () => {
  const shell = await startWebShell();
  try {
    await manyTasks(shell);
    const { context, page } = await browser.newPage();
    await signIn(page, shell);
    await openScreen(page, /^Tâches/);
    const grid = page.getByRole('grid', { name: 'Tâches' });
    await grid.getByRole('row', { name: /Vidéos/ }).waitFor();

    const body = grid.locator('tbody');
    const stops = await tabStopsIn(
      page,
      page.getByPlaceholder('Filtrer par nom ou par dossier…'),
      body,
    );
    assert.equal(stops.length, 1, JSON.stringify(stops));
    assert.match(stops[0], /^tr /);

    await body.locator('tr[tabindex="0"]').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    assert.match(await focusedLabel(page), /^Actions pour /);
    const actionsOf = await focusedLabel(page);
    await page.keyboard.press('Enter');
    await page.getByRole('menu', { name: actionsOf }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    assert.equal(await focusedLabel(page), actionsOf);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TR');
    await expectNoSeriousViolations(page, 'task list, row focused');

    await openScreen(page, /^Destinations/);
    const cards = page.getByRole('group', { name: 'NAS' }).locator('..');
    await cards.waitFor();
    const cardStops = await tabStopsIn(page, page.getByRole('button', { name: 'Ajouter' }), cards);
    assert.equal(cardStops.length, 1, JSON.stringify(cardStops));
    await cards.locator('[data-roving][tabindex="0"]').focus();
    const first = await focusedLabel(page);
    await page.keyboard.press('ArrowRight');
    assert.notEqual(await focusedLabel(page), first);
    assert.match(await focusedLabel(page), /^Actions pour /);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('a viewer is told why the settings and task switches are not theirs', async () => {
  const shell = await startWebShell();
  try {
    await manyTasks(shell);
    const { context, page } = await browser.newPage();
    await signIn(page, shell, { name: 'Paul Lefèvre', code: 'code-5678' });

    await openScreen(page, 'Réglages');
    const note = page.getByRole('note').filter({ hasText: 'Réservé aux administrateurs' });
    await note.waitFor();
    const noteId = await note.getAttribute('id');
    const verify = page.getByRole('switch', { name: 'Vérifier après écriture' });
    assert.equal(await verify.isDisabled(), true);
    assert.ok((await verify.getAttribute('aria-describedby')).split(' ').includes(noteId));
    await expectNoSeriousViolations(page, 'settings of a viewer');

    await openScreen(page, /^Tâches/);
    await page.getByRole('row', { name: /Agenda/ }).click();
    const panel = page.getByRole('complementary', { name: 'Détails de la tâche' });
    await panel
      .getByRole('note')
      .filter({ hasText: 'Réservé aux administrateurs et aux opérateurs' })
      .waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Sauvegarder' }).count(), 0);
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('a refused sign-in toast goes with the next success; the user menu stays while locked', async () => {
  const shell = await startWebShell();
  try {
    await manyTasks(shell);
    const { context, page } = await browser.newPage();
    await page.goto(shell.address);
    await page.getByRole('button', { name: /Anna Martin/ }).click();
    await page.getByLabel('Code ou mot de passe').fill('faux');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    const refused = page.locator('[data-sonner-toast]').filter({ hasText: 'Connexion refusée' });
    await refused.waitFor();
    await page.getByLabel('Code ou mot de passe').fill('code-1234');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByRole('navigation', { name: 'Navigation' }).waitFor();
    await refused.waitFor({ state: 'detached', timeout: 2000 });

    await page.keyboard.press('Control+l');
    await page.getByRole('dialog', { name: 'Session verrouillée' }).waitFor();
    await page.getByRole('button', { name: /^Compte :/ }).click();
    const menu = page.getByRole('menu', { name: 'Compte' });
    await menu.getByRole('menuitem', { name: 'Fermer la session' }).waitFor();
    assert.equal(await menu.getByRole('menuitem', { name: 'Réglages' }).count(), 0);
    await page.keyboard.press('Escape');
    await context.close();
  } finally {
    await shell.stop();
  }
});

test('a folder that a task uses outside the list is shown and counted like the sidebar', async () => {
  const shell = await startWebShell();
  try {
    await manyTasks(shell);
    const { context, page } = await browser.newPage();
    await signIn(page, shell);
    await openScreen(page, /^Destinations/);
    const outside = page.getByRole('region', { name: 'Hors destinations enregistrées' });
    const card = outside.getByRole('group', { name: join(shell.home, 'Ailleurs', 'Vidéos') });
    await card.getByText('Indisponible').waitFor();
    await card.getByRole('heading', { name: 'Vidéos' }).waitFor();

    // The sidebar's offline count: the missing USB key and this folder, both on the screen.
    const badge = page
      .getByRole('navigation', { name: 'Navigation' })
      .getByLabel('Destinations : 2');
    await badge.waitFor();
    const unavailable = await page.getByText('Indisponible', { exact: true }).count();
    assert.equal(unavailable, 2);
    await expectNoSeriousViolations(page, 'destinations with a folder outside the list');

    await card.getByRole('button', { name: 'Enregistrer comme destination' }).click();
    const dialog = page.getByRole('dialog', { name: 'Ajouter une destination' });
    assert.equal(await dialog.getByLabel('Nom').inputValue(), 'Vidéos');
    assert.equal(
      await dialog.getByLabel('Dossier', { exact: true }).inputValue(),
      join(shell.home, 'Ailleurs', 'Vidéos'),
    );
    await dialog.getByRole('button', { name: 'Ajouter' }).click();
    await page.getByRole('group', { name: 'Vidéos' }).waitFor();
    await outside.waitFor({ state: 'detached' });
    await context.close();
  } finally {
    await shell.stop();
  }
});
