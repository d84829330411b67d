// How a log line reads on the screen and in an exported file.
import type { BackupJobView, LogEntry, LogLevel } from '@/lib/types';

export const LEVEL_LABELS: Record<LogLevel, string> = {
  info: 'Info',
  success: 'OK',
  warning: 'Alerte',
  error: 'Erreur',
};

export type LevelTab = 'all' | LogLevel;

export const LEVEL_TABS: { value: LevelTab; label: string }[] = [
  { value: 'all', label: 'Tout' },
  { value: 'success', label: 'Succès' },
  { value: 'warning', label: 'Avertissements' },
  { value: 'error', label: 'Erreurs' },
  { value: 'info', label: 'Info' },
];

// A level the screens do not know reads as info.
export function levelOf(entry: Pick<LogEntry, 'level'>): LogLevel {
  return entry.level in LEVEL_LABELS ? entry.level : 'info';
}

export function jobText(
  entry: Pick<LogEntry, 'job_id'>,
  jobNames: ReadonlyMap<number, string>,
): string {
  if (entry.job_id === null) return 'Application';
  return jobNames.get(entry.job_id) ?? `Tâche #${entry.job_id}`;
}

export function jobNamesOf(jobs: readonly Pick<BackupJobView, 'id' | 'name'>[]) {
  return new Map(jobs.map((job) => [job.id, job.name]));
}

// One line per log line: time, level in capitals, job, message, separated by tabs.
export function exportText(
  entries: readonly LogEntry[],
  jobNames: ReadonlyMap<number, string>,
): string {
  return entries
    .map((entry) =>
      [entry.created_at, entry.level.toUpperCase(), jobText(entry, jobNames), entry.message].join(
        '\t',
      ),
    )
    .join('\n');
}

const pad = (value: number) => String(value).padStart(2, '0');

export function exportFileName(today: Date): string {
  const day = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
  return `kesto-backup-journal-${day}.txt`;
}

// The local time of day of an instant, "14:05:09".
export function timeOfDay(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

const SHORT_DAY = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short' });

// When a line was written, on one line: the time alone for today, "15 déc. 14:02:11" before.
export function logStamp(text: string, now = new Date()): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  const time = timeOfDay(text);
  return date.toDateString() === now.toDateString() ? time : `${SHORT_DAY.format(date)} ${time}`;
}
