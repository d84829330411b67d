// The records of the restore screen and how their results read.
import { formatBytes, formatCount } from '@/lib/formats';
import type { RestoreRun, VerificationReport } from '@/lib/types';

export type ConflictRule = 'keep_both' | 'overwrite' | 'skip';

export const CONFLICT_RULES: { value: ConflictRule; label: string }[] = [
  { value: 'keep_both', label: 'Garder les deux (recommandé)' },
  { value: 'overwrite', label: 'Remplacer le fichier existant' },
  { value: 'skip', label: 'Ne pas toucher au fichier existant' },
];

export interface RestoreRequest {
  run_id: number;
  target_path: string;
  file_paths?: string[];
  conflict: ConflictRule;
  verify: boolean;
}

// A restore's answer: its run, with how many entries could not be written into the target folder.
export type RestoreOutcome = RestoreRun;

export const VERIFICATION_SAMPLES = 5;

export function verificationSummary(report: VerificationReport): string {
  if (report.corrupted === 0 && report.missing === 0) {
    return `Version intacte : ${formatCount(report.checked)} fichier(s) vérifié(s).`;
  }
  return `${formatCount(report.corrupted)} fichier(s) altéré(s) et ${formatCount(report.missing)} introuvable(s) sur ${formatCount(report.checked)}.`;
}

// "3 restauré(s), 1 conservé(s), 2 introuvable(s)": the last two only when above 0.
export function restoreRunCounts(run: RestoreRun): string {
  let text = `${formatCount(run.files_restored)} restauré(s)`;
  if (run.files_skipped > 0) text += `, ${formatCount(run.files_skipped)} conservé(s)`;
  if (run.files_missing > 0) text += `, ${formatCount(run.files_missing)} introuvable(s)`;
  return text;
}

export interface OutcomeMessage {
  kind: 'success' | 'warning';
  title: string;
  description: string;
}

// What the user is told after a restore: the result, then a warning for each kind of loss.
export function restoreOutcomeMessages(outcome: RestoreOutcome): OutcomeMessage[] {
  const messages: OutcomeMessage[] = [
    {
      kind: 'success',
      title: 'Restauration terminée',
      description: `${formatCount(outcome.files_restored)} fichier(s) restauré(s) · ${formatBytes(outcome.bytes_restored)}`,
    },
  ];
  if (outcome.files_missing > 0 || outcome.files_corrupted > 0) {
    messages.push({
      kind: 'warning',
      title: "Certains fichiers n'ont pas pu être restaurés",
      description: `${formatCount(outcome.files_missing)} introuvable(s), ${formatCount(outcome.files_corrupted)} altéré(s). Le journal en donne le détail.`,
    });
  }
  const failed = outcome.files_failed;
  if (failed > 0) {
    messages.push({
      kind: 'warning',
      title: "Certains fichiers n'ont pas pu être écrits",
      description: `${formatCount(failed)} fichier(s) non écrit(s) dans le dossier choisi. Le journal en donne le détail.`,
    });
  }
  return messages;
}

// "Documents/2024/" and "rapport.pdf": the folder part is shown dimmed before the name.
export function splitCatalogPath(path: string): { folder: string; name: string } {
  const cut = path.lastIndexOf('/');
  return cut < 0
    ? { folder: '', name: path }
    : { folder: path.slice(0, cut + 1), name: path.slice(cut + 1) };
}
