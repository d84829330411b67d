// The labels of the back end's values as the screens write them.
import type {
  AttentionState,
  BackupType,
  DestinationKind,
  Frequency,
  Role,
  RunStatus,
  RunTrigger,
} from './types';

export const ROLE_LABELS: Record<Role, string> = {
  admin: 'Administrateur',
  operator: 'Opérateur',
  viewer: 'Lecture seule',
};

export const BACKUP_TYPE_LABELS: Record<BackupType, string> = {
  incremental: 'Incrémentielle',
  differential: 'Différentielle',
  full: 'Complète',
  mirror: 'Miroir',
};

export const FREQUENCY_LABELS: Record<Frequency, string> = {
  manual: 'Manuelle',
  hourly: 'Toutes les heures',
  daily: 'Quotidienne',
  weekly: 'Hebdomadaire',
  monthly: 'Mensuelle',
};

export const WEEKDAY_LABELS = [
  'Lundi',
  'Mardi',
  'Mercredi',
  'Jeudi',
  'Vendredi',
  'Samedi',
  'Dimanche',
];

export const RUN_STATUS_LABELS: Record<RunStatus, string> = {
  running: 'En cours',
  success: 'Réussie',
  failed: 'Échouée',
  canceled: 'Interrompue',
};

export const TRIGGER_LABELS: Record<RunTrigger, string> = {
  manual: 'lancée manuellement',
  schedule: 'planifiée',
  watch: 'déclenchée par la surveillance',
};

export const ATTENTION_LABELS: Record<AttentionState, string> = {
  healthy: 'À jour',
  never_run: 'Jamais sauvegardée',
  stale: 'Sauvegarde ancienne',
  failed: 'Dernier échec',
  unavailable: 'Dossier inaccessible',
  incomplete: 'Sauvegarde incomplète',
  watch_incomplete: 'Surveillance incomplète',
  mass_overwrite: 'Modifications massives',
  nothing_saved: 'Rien à sauvegarder',
  disk_moved: 'Disque déplacé',
};

export const DESTINATION_KIND_LABELS: Record<DestinationKind, string> = {
  local: 'Disque interne',
  external: 'Disque externe',
  network: 'Partage réseau',
};
