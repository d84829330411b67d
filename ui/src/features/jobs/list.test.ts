import { describe, expect, it } from 'vitest';
import { sortRows } from '@/components/ui/data-table';
import { job, run, watchStatus } from '@/test/fixtures';
import { inTab, matchesText, sortValue, taskStatus, type TaskFacts } from './list';

const idle: TaskFacts = { running: false, latestRun: null, watch: undefined };

describe('task list', () => {
  it.each([
    [idle, 'Jamais lancée', 'neutral'],
    [{ ...idle, running: true, latestRun: run() }, 'En cours', 'accent'],
    [{ ...idle, latestRun: run({ status: 'success' }) }, 'Réussie', 'success'],
    [{ ...idle, latestRun: run({ status: 'failed' }) }, 'Échouée', 'danger'],
    [{ ...idle, latestRun: run({ status: 'canceled' }) }, 'Interrompue', 'warning'],
  ])('status %#', (facts, label, tone) => {
    expect(taskStatus(facts)).toEqual({ label, tone });
  });

  it('puts failed or pending tasks under "À vérifier", even disabled ones', () => {
    const disabled = job({ is_enabled: false });
    const failed = { ...idle, latestRun: run({ status: 'failed' }) };
    const pending = {
      ...idle,
      watch: watchStatus({ needs_backup: true, pending_files: 2 }),
    };
    expect(inTab('check', disabled, failed)).toBe(true);
    expect(inTab('check', disabled, pending)).toBe(true);
    expect(inTab('check', disabled, { ...idle, latestRun: run() })).toBe(false);
    expect(inTab('enabled', disabled, failed)).toBe(false);
    expect(inTab('watched', disabled, pending)).toBe(true);
    expect(inTab('watched', job({ is_watching: true }), idle)).toBe(true);
    expect(inTab('all', disabled, idle)).toBe(true);
  });

  it('filters by name, source or destination without regard to case', () => {
    const documents = job({ name: 'Mes Documents', source_path: '/home/Anna/Écrits' });
    expect(matchesText(documents, 'documents')).toBe(true);
    expect(matchesText(documents, 'ÉCRITS')).toBe(true);
    expect(matchesText(documents, 'SAUVEGARDES')).toBe(true);
    expect(matchesText(documents, 'photos')).toBe(false);
    expect(matchesText(documents, '  ')).toBe(true);
  });

  it('sorts the columns, unknown times last in both directions', () => {
    const jobs = [
      job({ id: 1, name: 'b', is_enabled: true, next_run_at: '2025-03-02T02:00:00+00:00' }),
      job({ id: 2, name: 'A', is_enabled: false, next_run_at: '2025-03-01T02:00:00+00:00' }),
      job({ id: 3, name: 'c', is_enabled: true, next_run_at: '2025-03-01T02:00:00+00:00' }),
    ];
    const byNext = (direction: 'asc' | 'desc') =>
      sortRows(jobs, (j) => sortValue('next', j, idle), direction).map((j) => j.id);
    expect(byNext('asc')).toEqual([3, 1, 2]);
    expect(byNext('desc')).toEqual([1, 3, 2]);
    expect(sortRows(jobs, (j) => sortValue('name', j, idle), 'asc').map((j) => j.id)).toEqual([
      2, 1, 3,
    ]);
  });
});
