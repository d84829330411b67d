// What the task list shows of a job, which jobs each tab holds, and how the columns sort.
import type { Tone } from '@/components/ui/badge';
import { parseInstant } from '@/lib/formats';
import { RUN_STATUS_LABELS } from '@/lib/labels';
import type { BackupJobView, RunView, WatchStatus } from '@/lib/types';

export type TaskTab = 'all' | 'enabled' | 'watched' | 'check';

export const TASK_TABS: { value: TaskTab; label: string }[] = [
  { value: 'all', label: 'Toutes' },
  { value: 'enabled', label: 'Actives' },
  { value: 'watched', label: 'Surveillées' },
  { value: 'check', label: 'À vérifier' },
];

export interface TaskFacts {
  running: boolean;
  latestRun: RunView | null;
  watch: WatchStatus | undefined;
}

export function isWatched(job: BackupJobView, watch: WatchStatus | undefined): boolean {
  return watch?.running ?? job.is_watching;
}

export function taskStatus(facts: TaskFacts): { label: string; tone: Tone } {
  if (facts.running) return { label: 'En cours', tone: 'accent' };
  const run = facts.latestRun;
  if (!run) return { label: 'Jamais lancée', tone: 'neutral' };
  const tones: Record<RunView['status'], Tone> = {
    running: 'accent',
    success: 'success',
    failed: 'danger',
    canceled: 'warning',
  };
  return { label: RUN_STATUS_LABELS[run.status], tone: tones[run.status] };
}

export function lastRunInstant(run: RunView | null): string | null {
  return run ? (run.summary.finished_at ?? run.summary.started_at) : null;
}

export function inTab(tab: TaskTab, job: BackupJobView, facts: TaskFacts): boolean {
  switch (tab) {
    case 'enabled':
      return job.is_enabled;
    case 'watched':
      return isWatched(job, facts.watch);
    case 'check':
      return facts.latestRun?.status === 'failed' || (facts.watch?.pending_files ?? 0) > 0;
    default:
      return true;
  }
}

export function matchesText(job: BackupJobView, text: string): boolean {
  const needle = text.trim().toLocaleLowerCase('fr');
  if (needle === '') return true;
  return [job.name, job.source_path, job.destination_path].some((field) =>
    field.toLocaleLowerCase('fr').includes(needle),
  );
}

export type SortKey = 'name' | 'status' | 'last' | 'next';

// The value each column sorts by; a missing time sorts after every known one.
export function sortValue(
  key: SortKey,
  job: BackupJobView,
  facts: TaskFacts,
): string | number | null {
  switch (key) {
    case 'name':
      return job.name;
    case 'status':
      return taskStatus(facts).label;
    case 'last':
      return parseInstant(lastRunInstant(facts.latestRun))?.getTime() ?? null;
    case 'next':
      return job.is_enabled ? (parseInstant(job.next_run_at)?.getTime() ?? null) : null;
  }
}
