// The fixed texts of the task screens: what each backup type does, and how a schedule reads.
import { WEEKDAY_LABELS } from '@/lib/labels';
import type { BackupType, ScheduleDto } from '@/lib/types';

export const BACKUP_TYPES: BackupType[] = ['incremental', 'differential', 'full', 'mirror'];

export const TYPE_DESCRIPTIONS: Record<BackupType, string> = {
  incremental:
    'Copie uniquement ce qui a changé depuis la dernière sauvegarde. Rapide au quotidien.',
  differential:
    'Copie tout ce qui a changé depuis la dernière sauvegarde complète. Restauration plus simple, volume plus important.',
  full: 'Recopie tous les fichiers à chaque exécution. La plus simple, la plus longue.',
  mirror:
    'Rend la destination identique à la source : copie les nouveautés et supprime ce qui a disparu.',
};

export const TYPE_HINTS: Record<BackupType, string> = {
  incremental: 'Le meilleur compromis pour une sauvegarde fréquente.',
  differential: 'À combiner avec une sauvegarde complète régulière.',
  full: 'Utile pour une première sauvegarde ou un archivage ponctuel.',
  mirror: "Pour garder un dossier synchronisé à l'identique.",
};

export const MIRROR_WARNING =
  "Un fichier supprimé de la source sera aussi supprimé de la sauvegarde. Ce mode ne conserve pas d'historique.";

const two = (value: number) => String(value).padStart(2, '0');

function weekdayOf(schedule: Pick<ScheduleDto, 'weekday'>): string {
  const index = schedule.weekday ?? 0;
  return WEEKDAY_LABELS[index] ?? WEEKDAY_LABELS[0]!;
}

// Lists and side panel: "Chaque jour · 02:00".
export function shortSchedule(schedule: ScheduleDto): string {
  const time = `${two(schedule.hour)}:${two(schedule.minute)}`;
  switch (schedule.frequency) {
    case 'hourly':
      return `Toutes les heures · ${two(schedule.minute)} min`;
    case 'daily':
      return `Chaque jour · ${time}`;
    case 'weekly':
      return `${weekdayOf(schedule)} · ${time}`;
    case 'monthly':
      return `Le ${schedule.day_of_month ?? 1} du mois · ${time}`;
    default:
      return 'Manuelle';
  }
}

// The editor: "Chaque jour à 02 h 00".
export function longSchedule(schedule: ScheduleDto): string {
  const time = `${two(schedule.hour)} h ${two(schedule.minute)}`;
  switch (schedule.frequency) {
    case 'hourly':
      return `Toutes les heures, à ${two(schedule.minute)} minutes`;
    case 'daily':
      return `Chaque jour à ${time}`;
    case 'weekly':
      return `Chaque ${weekdayOf(schedule).toLowerCase()} à ${time}`;
    case 'monthly':
      return `Le ${schedule.day_of_month ?? 1} de chaque mois à ${time}`;
    default:
      return 'Uniquement quand vous la lancez';
  }
}

// The back end stops counting a folder's entries here.
export const ENTRY_COUNT_CAP = 10_000;
