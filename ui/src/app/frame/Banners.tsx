import { AlertTriangle, Loader2, X } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { ProgressBar } from '@/components/ui/progress';
import { formatBytes, formatCount, progressLabel, progressPercent } from '@/lib/formats';
import { useBackups, useRunningJobs } from '@/stores/backup';
import { useRights } from '@/stores/rights';

export function RunningBanner() {
  const job = useRunningJobs()[0] ?? null;
  const progress = useBackups((state) => (job ? state.progress[job.id] : undefined));
  const rights = useRights();
  if (!job) return null;
  const counters = {
    status: 'running' as const,
    bytesCopied: progress?.bytes_copied ?? 0,
    bytesTotal: progress?.bytes_total ?? 0,
  };
  const percent = progressPercent(counters);
  return (
    <section
      aria-label="Sauvegarde en cours"
      data-testid="running-banner"
      className="flex shrink-0 items-center gap-3 border-b border-line bg-accent-soft px-4 py-2"
    >
      <Loader2 size={16} aria-hidden className="shrink-0 animate-spin text-accent-ink" />
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2 text-[13px]">
          <span className="truncate font-semibold">{job.name}</span>
          <span className="tabular truncate text-muted">
            {progress
              ? `${formatCount(progress.files_copied)} copié(s) · ${formatCount(progress.files_skipped)} inchangé(s) · ${formatBytes(progress.bytes_copied)}`
              : 'Analyse de la source en cours…'}
          </span>
        </div>
        <div className="mt-1.5 flex items-center gap-2">
          <ProgressBar value={percent} label={`Progression de ${job.name}`} />
          <span className="tabular min-w-10 shrink-0 whitespace-nowrap text-right text-xs text-muted">
            {progressLabel(counters)}
          </span>
        </div>
      </div>
      {rights.operate ? (
        <Button size="sm" onClick={() => void useBackups.getState().cancelBackup(job)}>
          Arrêter
        </Button>
      ) : null}
    </section>
  );
}

export function ErrorBanner({ message, onDismiss }: { message: string | null; onDismiss(): void }) {
  if (!message) return null;
  return (
    <div
      role="alert"
      className="flex shrink-0 items-center gap-3 border-b border-line bg-danger-soft px-4 py-2 text-[13px]"
    >
      <AlertTriangle size={16} aria-hidden className="shrink-0 text-danger-ink" />
      <p className="selectable min-w-0 flex-1 text-ink">{message}</p>
      <Button variant="ghost" size="sm" onClick={onDismiss} aria-label="Masquer">
        <X size={14} aria-hidden />
        Masquer
      </Button>
    </div>
  );
}

export function BackupErrorBanner() {
  const error = useBackups((state) => state.error);
  return <ErrorBanner message={error} onDismiss={() => useBackups.getState().dismissError()} />;
}
