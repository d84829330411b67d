import { ArrowDown, Pencil, Play, Square, Trash2 } from 'lucide-react';
import { useId, type ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { ProgressBar } from '@/components/ui/progress';
import { ReservedNote } from '@/components/ui/reserved-note';
import { SwitchField } from '@/components/ui/switch';
import {
  formatBytes,
  formatCount,
  progressLabel,
  formatRelative,
  progressPercent,
} from '@/lib/formats';
import { BACKUP_TYPE_LABELS } from '@/lib/labels';
import type { BackupJobView } from '@/lib/types';
import { useBackups } from '@/stores/backup';
import { OPERATORS_ONLY, useRights } from '@/stores/rights';
import { quietly, useTaskFacts } from './actions';
import { isWatched, lastRunInstant } from './list';
import { shortSchedule } from './texts';

// A long path wraps at its separators rather than inside a folder name.
function WrappingPath({ path }: { path: string }) {
  const parts = path.split(/(?<=[\\/])/);
  return (
    <p className="selectable font-mono text-xs [overflow-wrap:anywhere]">
      {parts.map((part, index) => (
        <span key={index}>
          {part}
          <wbr />
        </span>
      ))}
    </p>
  );
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-baseline justify-between gap-x-3 py-1.5">
      <dt className="shrink-0 text-xs text-muted">{label}</dt>
      <dd className="tabular ml-auto min-w-0 text-right text-[13px]">{children}</dd>
    </div>
  );
}

function Progress({ job }: { job: BackupJobView }) {
  const progress = useBackups((state) => state.progress[job.id]);
  const counters = {
    status: 'running' as const,
    bytesCopied: progress?.bytes_copied ?? 0,
    bytesTotal: progress?.bytes_total ?? 0,
  };
  const percent = progressPercent(counters);
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2">
        <ProgressBar value={percent} label={`Progression de ${job.name}`} />
        <span className="tabular min-w-10 shrink-0 whitespace-nowrap text-right text-xs text-muted">
          {progressLabel(counters)}
        </span>
      </div>
      <p className="tabular text-xs text-muted">
        {progress
          ? `${formatCount(progress.files_copied)} copié(s) · ${formatCount(progress.files_skipped)} inchangé(s) · ${formatBytes(progress.bytes_copied)}`
          : 'Analyse de la source…'}
      </p>
    </div>
  );
}

// The details of the one selected task, with its actions.
export function TaskPanel({
  job,
  onEdit,
  onDelete,
}: {
  job: BackupJobView;
  onEdit(): void;
  onDelete(): void;
}) {
  const facts = useTaskFacts(job);
  const busy = useBackups((state) => state.busyJobId === job.id);
  const rights = useRights();
  const watching = isWatched(job, facts.watch);
  const pending = facts.watch?.pending_files ?? 0;
  const store = useBackups.getState;
  const last = lastRunInstant(facts.latestRun);
  const reservedId = useId();
  const reserved = rights.operate ? undefined : reservedId;

  return (
    <div className="flex flex-col gap-4 p-4">
      <div className="flex flex-col gap-2">
        <h2 className="break-words text-[15px] font-semibold leading-6">{job.name}</h2>
        <div className="flex flex-wrap gap-1.5">
          <Badge tone="neutral">{BACKUP_TYPE_LABELS[job.backup_type]}</Badge>
          {watching ? (
            <Badge tone={pending > 0 ? 'warning' : 'accent'}>
              {pending > 0 ? `${formatCount(pending)} en attente` : 'Surveillée'}
            </Badge>
          ) : null}
          {!job.is_enabled ? <Badge tone="neutral">Désactivée</Badge> : null}
        </div>
      </div>
      {reserved ? (
        <ReservedNote id={reserved} title={OPERATORS_ONLY}>
          un compte en lecture seule voit les tâches sans les lancer ni les changer.
        </ReservedNote>
      ) : null}
      {rights.operate ? (
        <div className="flex flex-wrap gap-2">
          {facts.running ? (
            <Button onClick={() => void store().cancelBackup(job)}>
              <Square size={13} aria-hidden />
              Arrêter
            </Button>
          ) : (
            <Button variant="primary" onClick={() => void store().runBackup(job)}>
              <Play size={14} aria-hidden />
              Sauvegarder
            </Button>
          )}
          <Button onClick={onEdit}>
            <Pencil size={14} aria-hidden />
            Modifier
          </Button>
        </div>
      ) : null}
      {facts.running ? <Progress job={job} /> : null}
      <section aria-labelledby={`paths-${job.id}`} className="flex flex-col gap-1">
        <h3 id={`paths-${job.id}`} className="text-xs font-medium text-muted">
          Chemins
        </h3>
        <WrappingPath path={job.source_path} />
        <ArrowDown size={12} aria-label="vers" className="text-muted" />
        <WrappingPath path={job.destination_path} />
      </section>
      <dl className="divide-y divide-line border-y border-line">
        <Fact label="Planification">{shortSchedule(job.schedule)}</Fact>
        <Fact label="Prochaine">
          {job.is_enabled && job.next_run_at ? formatRelative(job.next_run_at) : '—'}
        </Fact>
        <Fact label="Dernière">{last ? formatRelative(last) : 'Jamais'}</Fact>
        <Fact label="Volume protégé">
          {facts.latestRun ? formatBytes(facts.latestRun.summary.bytes_total) : '—'}
        </Fact>
      </dl>
      <div className="flex flex-col gap-3">
        <SwitchField
          label="Exécution automatique"
          checked={job.is_enabled}
          disabled={!rights.operate || busy}
          describedBy={reserved}
          onCheckedChange={(enabled) => quietly(store().setEnabled(job, enabled))}
        />
        <SwitchField
          label="Surveiller le dossier"
          checked={watching}
          disabled={!rights.operate || busy}
          describedBy={reserved}
          onCheckedChange={() => quietly(store().toggleWatch(job))}
        />
      </div>
      {rights.operate ? (
        <Button
          variant="ghost"
          className="self-start text-danger-ink"
          disabled={facts.running}
          onClick={onDelete}
        >
          <Trash2 size={14} aria-hidden />
          Supprimer
        </Button>
      ) : null}
    </div>
  );
}
