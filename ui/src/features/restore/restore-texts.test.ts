import { describe, expect, it } from 'vitest';
import type { RestoreRun } from '@/lib/types';
import {
  restoreOutcomeMessages,
  restoreRunCounts,
  splitCatalogPath,
  verificationSummary,
  type RestoreOutcome,
} from './restore-texts';

const run = (overrides: Partial<RestoreOutcome>): RestoreOutcome => ({
  restore_id: 1,
  job_id: 1,
  source_run_id: 2,
  target_path: '/tmp/cible',
  status: 'success',
  started_at: '2025-03-01T02:00:00+00:00',
  finished_at: '2025-03-01T02:01:00+00:00',
  files_requested: 10,
  files_restored: 10,
  files_skipped: 0,
  files_missing: 0,
  files_corrupted: 0,
  bytes_restored: 2048,
  error_message: null,
  files_failed: 0,
  ...overrides,
});

describe('restore texts', () => {
  it.each([
    [{}, '10 restauré(s)'],
    [{ files_skipped: 2 }, '10 restauré(s), 2 conservé(s)'],
    [{ files_missing: 3 }, '10 restauré(s), 3 introuvable(s)'],
    [
      { files_restored: 1200, files_skipped: 1, files_missing: 1 },
      '1\u202f200 restauré(s), 1 conservé(s), 1 introuvable(s)',
    ],
  ])('counts of a past restore %j', (overrides, text) => {
    expect(restoreRunCounts(run(overrides as Partial<RestoreRun>))).toBe(text);
  });

  it.each([
    [
      { checked: 4, intact: 4, missing: 0, corrupted: 0 },
      'Version intacte : 4 fichier(s) vérifié(s).',
    ],
    [
      { checked: 4, intact: 2, missing: 1, corrupted: 1 },
      '1 fichier(s) altéré(s) et 1 introuvable(s) sur 4.',
    ],
    [
      { checked: 3, intact: 3, missing: 1, corrupted: 0 },
      '0 fichier(s) altéré(s) et 1 introuvable(s) sur 3.',
    ],
  ])('verification %j', (counts, text) => {
    expect(verificationSummary({ run_id: 1, corrupted_samples: [], ...counts })).toBe(text);
  });

  it('tells the result, then each kind of loss', () => {
    expect(restoreOutcomeMessages(run({})).map((m) => m.title)).toEqual(['Restauration terminée']);
    const messages = restoreOutcomeMessages(
      run({ files_restored: 6, files_missing: 2, files_corrupted: 1, files_failed: 1 }),
    );
    expect(messages).toEqual([
      {
        kind: 'success',
        title: 'Restauration terminée',
        description: '6 fichier(s) restauré(s) · 2,0 Ko',
      },
      {
        kind: 'warning',
        title: "Certains fichiers n'ont pas pu être restaurés",
        description: '2 introuvable(s), 1 altéré(s). Le journal en donne le détail.',
      },
      {
        kind: 'warning',
        title: "Certains fichiers n'ont pas pu être écrits",
        description:
          '1 fichier(s) non écrit(s) dans le dossier choisi. Le journal en donne le détail.',
      },
    ]);
    // Nothing left unwritten: no third message.
    const plain = run({ files_corrupted: 1, files_failed: 0 });
    expect(restoreOutcomeMessages(plain).map((m) => m.kind)).toEqual(['success', 'warning']);
  });

  it.each([
    ['rapport.pdf', '', 'rapport.pdf'],
    ['Documents/2024/rapport.pdf', 'Documents/2024/', 'rapport.pdf'],
  ])('splits %s', (path, folder, name) => {
    expect(splitCatalogPath(path)).toEqual({ folder, name });
  });
});
