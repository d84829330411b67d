import { ArrowRight, Eye, EyeOff, Play, Square } from 'lucide-react';
import { Badge, type Tone } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { ProgressBar } from '@/components/ui/progress';
import { Tooltip } from '@/components/ui/tooltip';
import {
  durationBetween,
  formatBytes,
  formatCount,
  formatDuration,
  progressLabel,
  formatRelative,
  progressPercent,
  shortenPath,
} from '@/lib/formats';
import { BACKUP_TYPE_LABELS, RUN_STATUS_LABELS, TRIGGER_LABELS } from '@/lib/labels';
import { useLatestRun, useWatch } from '@/lib/queries';
import type { AttentionState, BackupJobView, RunStatus } from '@/lib/types';
import { isJobRunning, useBackups } from '@/stores/backup';
import { useRights } from '@/stores/rights';
import { useSettings } from '@/stores/settings';

const STATUS_TONES: Record<RunStatus, Tone> = {
  running: 'accent',
  success: 'success',
  failed: 'danger',
  canceled: 'warning',
};

function Path({ path }: { path: string }) {
  return (
    <Tooltip content={<span className="selectable font-mono">{path}</span>}>
      <span tabIndex={0} className="selectable min-w-0 truncate font-mono text-xs">
        {shortenPath(path)}
      </span>
    </Tooltip>
  );
}

// A run that changed most of the source at once may have saved a damaged folder: the next run
// should wait until the user has looked at it. The earlier versions are restorable only while the
// store keeps them.
function priorityAdvice(
  attention: AttentionState | undefined,
  pending: number,
  versionsKept: boolean,
): string {
  if (attention === 'mass_overwrite') {
    const check = 'Vérifiez le dossier source avant de sauvegarder à nouveau';
    return versionsKept ? `${check} : les versions précédentes restent restaurables.` : `${check}.`;
  }
  return pending > 0
    ? `${formatCount(pending)} fichier(s) modifié(s) attendent d'être copiés.`
    : 'Lancez une sauvegarde pour mettre cette tâche à jour.';
}

export function PriorityCard({
  job,
  attention,
}: {
  job: BackupJobView;
  attention?: AttentionState;
}) {
  const running = useBackups((state) => isJobRunning(state, job));
  const watch = useWatch()[job.id];
  const busy = useBackups((state) => state.busyJobId === job.id);
  const rights = useRights();
  const pending = watch?.pending_files ?? 0;
  const watching = watch?.running ?? job.is_watching;
  const versionsKept = useSettings((view) => view.settings.keep_versions);
  return (
    <Card className="flex flex-col gap-3 p-4">
      <div>
        <h2 className="text-[15px] font-semibold">Action prioritaire</h2>
        <p className="text-[13px] text-muted">{priorityAdvice(attention, pending, versionsKept)}</p>
      </div>
      <div className="flex min-w-0 items-center gap-2">
        <p className="truncate font-semibold">{job.name}</p>
        <Badge tone="neutral">{BACKUP_TYPE_LABELS[job.backup_type]}</Badge>
      </div>
      <div className="flex min-w-0 flex-col gap-0.5 text-muted">
        <Path path={job.source_path} />
        <span className="flex min-w-0 items-center gap-1.5">
          <ArrowRight size={13} aria-label="vers" className="shrink-0" />
          <Path path={job.destination_path} />
        </span>
      </div>
      {job.next_run_at ? (
        <p className="text-[13px] text-muted">
          Prochaine exécution {formatRelative(job.next_run_at)}
        </p>
      ) : null}
      {rights.operate ? (
        <div className="mt-auto flex flex-wrap gap-2 pt-1">
          <Button
            variant="primary"
            disabled={running}
            onClick={() => void useBackups.getState().runBackup(job)}
          >
            <Play size={14} aria-hidden />
            {running ? 'En cours…' : 'Sauvegarder'}
          </Button>
          <Button
            disabled={busy}
            onClick={() =>
              void useBackups
                .getState()
                .toggleWatch(job)
                .catch(() => undefined)
            }
          >
            {watching ? <EyeOff size={14} aria-hidden /> : <Eye size={14} aria-hidden />}
            {watching ? 'Arrêter la veille' : 'Surveiller'}
          </Button>
        </div>
      ) : null}
    </Card>
  );
}

function Count({ label, value, note }: { label: string; value: number; note?: string }) {
  return (
    <div className="min-w-0">
      <p className="tabular text-base font-semibold">{formatCount(value)}</p>
      <p className="truncate text-xs text-muted">
        {label}
        {note ? ` ${note}` : ''}
      </p>
    </div>
  );
}

export function LastRunCard({ job }: { job: BackupJobView }) {
  const run = useLatestRun(job.id);
  const progress = useBackups((state) => state.progress[job.id]);
  const running = useBackups((state) => isJobRunning(state, job));
  const rights = useRights();

  if (!run && !running) {
    return (
      <Card className="flex flex-col gap-2 p-4">
        <h2 className="text-[15px] font-semibold">Dernière sauvegarde</h2>
        <p className="text-[13px] text-muted">
          Aucune exécution pour le moment. Lancez une sauvegarde pour vérifier que tout fonctionne.
        </p>
      </Card>
    );
  }

  const summary = run?.summary;
  const status: RunStatus = running ? 'running' : (run?.status ?? 'running');
  const copied = progress?.files_copied ?? summary?.files_copied ?? 0;
  const skipped = progress?.files_skipped ?? summary?.files_skipped ?? 0;
  const deleted = progress?.files_deleted ?? summary?.files_deleted ?? 0;
  const filtered = running && progress ? 0 : (summary?.files_filtered ?? 0);
  const bytesCopied = progress?.bytes_copied ?? summary?.bytes_copied ?? 0;
  const bytesTotal = progress?.bytes_total ?? summary?.bytes_total ?? 0;
  const percent = progressPercent({ status, bytesCopied, bytesTotal });
  const started = running && run?.status !== 'running' ? null : (summary?.started_at ?? null);
  const ended = running ? new Date().toISOString() : (summary?.finished_at ?? null);
  const seconds = durationBetween(started, ended);
  // A run the store does not hold yet has no known trigger: none is guessed.
  const trigger = running && run?.status !== 'running' ? null : (run?.trigger ?? null);

  return (
    <Card className="flex flex-col gap-3 p-4">
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <h2 className="text-[15px] font-semibold">
            {running ? 'Sauvegarde en cours' : 'Dernière sauvegarde'}
          </h2>
          <p className="truncate text-[13px] text-muted">
            {job.name}
            {!running && summary?.finished_at ? ` · ${formatRelative(summary.finished_at)}` : ''}
          </p>
        </div>
        <Badge tone={STATUS_TONES[status]}>{RUN_STATUS_LABELS[status]}</Badge>
      </div>
      <div>
        <div className="mb-1.5 flex items-baseline justify-between gap-2 text-xs">
          <span className="tabular truncate text-muted">
            {bytesTotal === 0 && status === 'running'
              ? 'Analyse en cours…'
              : `${formatBytes(bytesCopied)} sur ${formatBytes(bytesTotal)} retenus`}
          </span>
          <span className="tabular shrink-0 whitespace-nowrap font-medium">
            {progressLabel({ status, bytesCopied, bytesTotal })}
          </span>
        </div>
        <ProgressBar
          value={percent}
          label={`Progression de ${job.name}`}
          tone={status === 'failed' ? 'danger' : 'accent'}
        />
      </div>
      <div className="grid grid-cols-4 gap-2">
        <Count label="Copiés" value={copied} />
        <Count label="Inchangés" value={skipped} />
        <Count label="Supprimés" value={deleted} />
        <Count label="Écartés" value={filtered} note="par les filtres" />
      </div>
      <p className="tabular text-xs text-muted">
        Durée : {seconds === null ? '—' : formatDuration(seconds)}
        {trigger ? ` · ${TRIGGER_LABELS[trigger]}` : ''}
      </p>
      {!running && run && run.status !== 'success' && run.error_message ? (
        <p className="selectable rounded-md bg-danger-soft px-3 py-2 text-[13px] text-danger-ink">
          {run.error_message}
        </p>
      ) : null}
      {running && rights.operate ? (
        <div>
          <Button onClick={() => void useBackups.getState().cancelBackup(job)}>
            <Square size={13} aria-hidden />
            Arrêter la sauvegarde
          </Button>
        </div>
      ) : null}
    </Card>
  );
}
