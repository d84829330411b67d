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

// Files whose place now holds a newer content, with no kept version of theirs, are told apart
// from damaged and missing ones: nothing went wrong with them, the store simply moved on.
export function verificationSummary(report: VerificationReport): string {
  if (report.corrupted === 0 && report.missing === 0) {
    return `Version intacte : ${formatCount(report.checked)} fichier(s) vérifié(s).`;
  }
  const replaced = report.replaced;
  const lost = report.missing - replaced;
  const parts: string[] = [];
  if (report.corrupted > 0 || lost > 0) {
    parts.push(
      `${formatCount(report.corrupted)} fichier(s) altéré(s) et ${formatCount(lost)} introuvable(s) sur ${formatCount(report.checked)}.`,
    );
  }
  if (replaced > 0) {
    parts.push(
      `${formatCount(replaced)} fichier(s) remplacé(s) depuis par une version plus récente : cette sauvegarde ne les contient plus.`,
    );
  }
  return parts.join(' ');
}

// "3 restauré(s), 1 conservé(s), 2 introuvable(s)": the last two only when above 0.
export function restoreRunCounts(run: RestoreRun): string {
  let text = `${formatCount(run.files_restored)} restauré(s)`;
  if (run.files_skipped > 0) text += `, ${formatCount(run.files_skipped)} conservé(s)`;
  if (run.files_missing > 0) text += `, ${formatCount(run.files_missing)} introuvable(s)`;
  return text;
}

export interface OutcomeMessage {
  kind: 'success' | 'warning' | 'error';
  title: string;
  description: string;
}

// Entries that did not come back: stored copies missing or altered, copies that could not be
// written into the target folder.
function filesNotRestored(outcome: RestoreOutcome): number {
  return outcome.files_missing + outcome.files_corrupted + outcome.files_failed;
}

function notRestoredTitle(count: number): string {
  return count === 1
    ? "1 fichier n'a pas pu être restauré"
    : `${formatCount(count)} fichiers n'ont pas pu être restaurés`;
}

// "2 introuvable(s), 1 altéré(s)": only the kinds of loss that happened.
function notRestoredDetail(outcome: RestoreOutcome): string {
  const parts: string[] = [];
  if (outcome.files_missing > 0) parts.push(`${formatCount(outcome.files_missing)} introuvable(s)`);
  if (outcome.files_corrupted > 0) parts.push(`${formatCount(outcome.files_corrupted)} altéré(s)`);
  if (outcome.files_failed > 0)
    parts.push(`${formatCount(outcome.files_failed)} non écrit(s) dans le dossier choisi`);
  return `${parts.join(', ')}. Le journal en donne le détail.`;
}

// "7 fichier(s) restauré(s) · 2,0 Ko · 3 conservé(s)"; only kept files: "3 fichier(s) existant(s)
// conservé(s)".
function restoredDetail(outcome: RestoreOutcome): string {
  const kept = formatCount(outcome.files_skipped);
  if (outcome.files_restored === 0) return `${kept} fichier(s) existant(s) conservé(s)`;
  const restored = `${formatCount(outcome.files_restored)} fichier(s) restauré(s) · ${formatBytes(outcome.bytes_restored)}`;
  return outcome.files_skipped > 0 ? `${restored} · ${kept} conservé(s)` : restored;
}

// What the user is told after a restore. A restore that brought nothing back (no file restored,
// none kept in place) failed, whatever its row says; otherwise its result, then how many files
// did not come back and why.
export function restoreOutcomeMessages(outcome: RestoreOutcome): OutcomeMessage[] {
  if (outcome.status !== 'success' || outcome.files_restored + outcome.files_skipped === 0) {
    return [
      {
        kind: 'error',
        title: 'Restauration échouée',
        description: outcome.error_message ?? "Aucun fichier n'a pu être restauré.",
      },
    ];
  }
  const messages: OutcomeMessage[] = [
    { kind: 'success', title: 'Restauration terminée', description: restoredDetail(outcome) },
  ];
  const lost = filesNotRestored(outcome);
  if (lost > 0) {
    messages.push({
      kind: 'warning',
      title: notRestoredTitle(lost),
      description: notRestoredDetail(outcome),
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
