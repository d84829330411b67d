// The task editor's form: its defaults, how a job fills it, and the payload it sends.
import type {
  BackupJobView,
  BackupType,
  Frequency,
  SaveBackupJobRequest,
  ScanFilter,
  ScheduleDto,
} from '@/lib/types';

export const NAME_MAX = 120;

export interface TaskForm {
  name: string;
  source: string;
  destination: string;
  backupType: BackupType;
  frequency: Frequency;
  // Numbers stay as typed until they are sent.
  hour: string;
  minute: string;
  weekday: number;
  dayOfMonth: string;
  watch: boolean;
  enabled: boolean;
  ownFilters: boolean;
  exclude: string;
  include: string;
  skipHidden: boolean;
}

export function emptyForm(): TaskForm {
  return {
    name: '',
    source: '',
    destination: '',
    backupType: 'incremental',
    frequency: 'manual',
    hour: '2',
    minute: '0',
    weekday: 0,
    dayOfMonth: '1',
    watch: false,
    enabled: true,
    ownFilters: false,
    exclude: '',
    include: '',
    skipHidden: false,
  };
}

export function formFromJob(job: BackupJobView): TaskForm {
  const { schedule, filters } = job;
  return {
    name: job.name,
    source: job.source_path,
    destination: job.destination_path,
    backupType: job.backup_type,
    frequency: schedule.frequency,
    hour: String(schedule.hour),
    minute: String(schedule.minute),
    weekday: schedule.weekday ?? 0,
    dayOfMonth: String(schedule.day_of_month ?? 1),
    watch: job.watch_enabled,
    enabled: job.is_enabled,
    ownFilters: filters !== null,
    exclude: (filters?.exclude_patterns ?? []).join('\n'),
    include: (filters?.include_patterns ?? []).join('\n'),
    skipHidden: filters?.skip_hidden ?? false,
  };
}

// What a field holds as a whole number in [min, max]; nothing or not a number gives `fallback`.
export function parseWhole(text: string, min: number, max: number, fallback: number): number {
  const trimmed = text.trim();
  const value = trimmed === '' ? Number.NaN : Number(trimmed);
  if (!Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(value)));
}

export function scheduleOf(form: TaskForm): ScheduleDto {
  return {
    frequency: form.frequency,
    hour: parseWhole(form.hour, 0, 23, 0),
    minute: parseWhole(form.minute, 0, 59, 0),
    weekday: form.frequency === 'weekly' ? form.weekday : null,
    day_of_month: form.frequency === 'monthly' ? parseWhole(form.dayOfMonth, 1, 31, 1) : null,
  };
}

function patterns(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function filtersOf(form: TaskForm): ScanFilter | null {
  if (!form.ownFilters) return null;
  return {
    exclude_patterns: patterns(form.exclude),
    include_patterns: patterns(form.include),
    min_size_bytes: null,
    max_size_bytes: null,
    skip_hidden: form.skipHidden,
    follow_symlinks: false,
  };
}

// Characters as the user counts them, not UTF-16 units.
export function nameLength(name: string): number {
  return [...name.trim()].length;
}

export function canSubmit(form: TaskForm): boolean {
  return (
    form.name.trim() !== '' &&
    nameLength(form.name) <= NAME_MAX &&
    form.source.trim() !== '' &&
    form.destination.trim() !== ''
  );
}

export function buildPayload(form: TaskForm): SaveBackupJobRequest {
  return {
    name: form.name.trim(),
    source_path: form.source.trim(),
    destination_path: form.destination.trim(),
    backup_type: form.backupType,
    is_enabled: form.enabled,
    watch_enabled: form.watch,
    schedule: scheduleOf(form),
    filters: filtersOf(form),
  };
}

// The last part of a path, used as the name of a task made from a dropped folder.
export function lastPathPart(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? '';
}

// The names of a typed absolute path, or null when it cannot be judged by its text alone (a
// relative path, a ".." part).
function pathParts(path: string): string[] | null {
  const text = path.trim();
  if (!text.startsWith('/')) return null;
  const parts = text.split('/').filter((part) => part !== '' && part !== '.');
  return parts.includes('..') ? null : parts;
}

function startsWithParts(whole: string[], start: string[]): boolean {
  return start.length <= whole.length && start.every((part, index) => whole[index] === part);
}

// What is wrong, while typing, with a source and a destination that are one folder or lie one
// inside the other (the back end checks again, links and mounts included, when saving).
export function folderOverlap(source: string, destination: string): string | null {
  const from = pathParts(source);
  const to = pathParts(destination);
  if (!from || !to) return null;
  if (from.length === to.length && startsWithParts(to, from)) {
    return 'La destination et le dossier à sauvegarder sont le même dossier.';
  }
  if (startsWithParts(to, from)) {
    return "La destination se trouve à l'intérieur du dossier à sauvegarder.";
  }
  if (startsWithParts(from, to)) {
    return "Le dossier à sauvegarder se trouve à l'intérieur de la destination.";
  }
  return null;
}

// Whether a typed path is folder or lies beneath it, by their names.
export function isAtOrBeneath(path: string, folder: string): boolean {
  const inner = pathParts(path);
  const outer = pathParts(folder);
  return inner !== null && outer !== null && startsWithParts(inner, outer);
}

// A folder for the task inside a registered destination, named after the task.
export function folderInDestination(destination: string, taskName: string): string {
  const root = destination.trim().replace(/\/+$/, '');
  const name =
    taskName
      .trim()
      .replace(/[\\/]+/g, '-')
      .replace(/^\.+/, '') || 'Sauvegarde';
  return `${root}/${name}`;
}

// A mirror deletes from its destination whatever the source lacks, so a destination that already
// holds entries this task never stored there is emptied of them by the first run. Whether the
// task stored them: it has a successful run and still writes to the same folder.
export function mirrorNeedsConfirmation(input: {
  form: TaskForm;
  job: BackupJobView | null;
  entryCount: number | null;
  hasSuccessfulRun: boolean;
}): boolean {
  const { form, job, entryCount, hasSuccessfulRun } = input;
  if (form.backupType !== 'mirror' || !entryCount) return false;
  if (!job) return true;
  return job.destination_path !== form.destination.trim() || !hasSuccessfulRun;
}
