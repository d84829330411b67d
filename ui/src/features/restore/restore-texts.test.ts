import { describe, expect, it } from 'vitest';
import type { RestoreRun, VerificationReport } from '@/lib/types';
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
    [
      { checked: 5, intact: 3, missing: 2, corrupted: 0, replaced: 2 },
      '2 fichier(s) remplacé(s) depuis par une version plus récente : cette sauvegarde ne les contient plus.',
    ],
    [
      { checked: 5, intact: 1, missing: 3, corrupted: 1, replaced: 2 },
      '1 fichier(s) altéré(s) et 1 introuvable(s) sur 5. 2 fichier(s) remplacé(s) depuis par une version plus récente : cette sauvegarde ne les contient plus.',
    ],
  ])('verification %j', (counts, text) => {
    const report = {
      run_id: 1,
      corrupted_samples: [],
      replaced: 0,
      ...counts,
    } as VerificationReport;
    expect(verificationSummary(report)).toBe(text);
  });

  const done = (description: string) => ({
    kind: 'success',
    title: 'Restauration terminée',
    description,
  });
  const lost = (title: string, description: string) => ({ kind: 'warning', title, description });
  const failed = (description: string) => ({
    kind: 'error',
    title: 'Restauration échouée',
    description,
  });
  it.each([
    ['everything back', {}, [done('10 fichier(s) restauré(s) · 2,0 Ko')]],
    [
      'some kept in place',
      { files_restored: 7, files_skipped: 3 },
      [done('7 fichier(s) restauré(s) · 2,0 Ko · 3 conservé(s)')],
    ],
    [
      'only kept in place',
      { files_restored: 0, files_skipped: 10, bytes_restored: 0 },
      [done('10 fichier(s) existant(s) conservé(s)')],
    ],
    [
      'one altered copy',
      { files_restored: 9, files_corrupted: 1 },
      [
        done('9 fichier(s) restauré(s) · 2,0 Ko'),
        lost("1 fichier n'a pas pu être restauré", '1 altéré(s). Le journal en donne le détail.'),
      ],
    ],
    [
      'every kind of loss',
      { files_restored: 6, files_missing: 2, files_corrupted: 1, files_failed: 1 },
      [
        done('6 fichier(s) restauré(s) · 2,0 Ko'),
        lost(
          "4 fichiers n'ont pas pu être restaurés",
          '2 introuvable(s), 1 altéré(s), 1 non écrit(s) dans le dossier choisi. Le journal en donne le détail.',
        ),
      ],
    ],
    [
      'every stored copy altered',
      {
        status: 'failed',
        files_restored: 0,
        files_failed: 10,
        bytes_restored: 0,
        error_message:
          'Non restauré : /media/usb/a.txt (le fichier sauvegardé ne correspond plus à son empreinte)',
      },
      [
        failed(
          'Non restauré : /media/usb/a.txt (le fichier sauvegardé ne correspond plus à son empreinte)',
        ),
      ],
    ],
    [
      'failed without a reason',
      { status: 'failed', files_restored: 0, files_failed: 10, bytes_restored: 0 },
      [failed("Aucun fichier n'a pu être restauré.")],
    ],
    [
      'nothing back, though told a success',
      { files_restored: 0, files_missing: 10, bytes_restored: 0 },
      [failed("Aucun fichier n'a pu être restauré.")],
    ],
  ])('after a restore: %s', (_case, overrides, messages) => {
    expect(restoreOutcomeMessages(run(overrides as Partial<RestoreOutcome>))).toEqual(messages);
  });

  it.each([
    ['rapport.pdf', '', 'rapport.pdf'],
    ['Documents/2024/rapport.pdf', 'Documents/2024/', 'rapport.pdf'],
  ])('splits %s', (path, folder, name) => {
    expect(splitCatalogPath(path)).toEqual({ folder, name });
  });
});
