import { describe, expect, it } from 'vitest';
import type { LogEntry } from '@/lib/types';
import { exportFileName, logStamp, exportText, jobNamesOf, jobText, levelOf } from './log-lines';

const entry = (overrides: Partial<LogEntry>): LogEntry => ({
  id: 1,
  job_id: null,
  run_id: null,
  level: 'info',
  message: 'Réglages généraux mis à jour.',
  created_at: '2025-03-01T02:00:00.123+00:00',
  ...overrides,
});

const names = jobNamesOf([{ id: 4, name: 'Documents' }]);

describe('log lines', () => {
  it.each([
    [null, 'Application'],
    [4, 'Documents'],
    [9, 'Tâche #9'],
  ])('job %j reads %s', (jobId, text) => {
    expect(jobText({ job_id: jobId }, names)).toBe(text);
  });

  it('reads an unknown level as info', () => {
    expect(levelOf(entry({ level: 'debug' as LogEntry['level'] }))).toBe('info');
    expect(levelOf(entry({ level: 'warning' }))).toBe('warning');
  });

  it('exports one tab-separated line per entry, in the listed order, without a last line feed', () => {
    const text = exportText(
      [
        entry({ id: 3, job_id: 4, level: 'success', message: 'Sauvegarde terminée : 3 copié(s).' }),
        entry({ id: 2, job_id: 9, level: 'error', created_at: '2025-03-01T01:00:00+00:00' }),
        entry({ id: 1, message: 'Une ligne\tavec tabulation' }),
      ],
      names,
    );
    expect(text).toBe(
      [
        '2025-03-01T02:00:00.123+00:00\tSUCCESS\tDocuments\tSauvegarde terminée : 3 copié(s).',
        '2025-03-01T01:00:00+00:00\tERROR\tTâche #9\tRéglages généraux mis à jour.',
        '2025-03-01T02:00:00.123+00:00\tINFO\tApplication\tUne ligne\tavec tabulation',
      ].join('\n'),
    );
    expect(exportText([], names)).toBe('');
  });

  it.each([
    [new Date(2025, 0, 5, 23, 59), 'kesto-backup-journal-2025-01-05.txt'],
    [new Date(2024, 11, 31, 0, 0), 'kesto-backup-journal-2024-12-31.txt'],
  ])('names the export after the local day %s', (today, name) => {
    expect(exportFileName(today)).toBe(name);
  });

  it('dates every line on one line, today by its time alone', () => {
    const now = new Date(2026, 11, 15, 18, 0, 0);
    const at = (date: Date) => logStamp(date.toISOString(), now);
    expect(at(new Date(2026, 11, 15, 14, 2, 11))).toBe('14:02:11');
    expect(at(new Date(2026, 11, 14, 23, 59, 59))).toBe('14 déc. 23:59:59');
    expect(at(new Date(2025, 11, 15, 9, 5, 1))).toBe('15 déc. 09:05:01');
    expect(logStamp('pas une date', now)).toBe('');
  });
});
