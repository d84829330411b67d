import {
  AlertTriangle,
  CheckCircle2,
  History,
  Loader2,
  RotateCcw,
  ShieldCheck,
  Unplug,
} from 'lucide-react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { cn } from '@/components/ui/cn';
import { SelectField } from '@/components/ui/select-field';
import { PageHeader } from '@/components/ui/page-header';
import { listMove } from '@/components/ui/roving';
import { Skeleton } from '@/components/ui/skeleton';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import {
  formatBytes,
  formatCount,
  formatDateTime,
  formatRelative,
  parseInstant,
  shortenPath,
} from '@/lib/formats';
import { BACKUP_TYPE_LABELS } from '@/lib/labels';
import type { RestorePoint, RestoreRun, VerificationReport } from '@/lib/types';
import { notify } from '@/stores/messages';
import { useJobs } from '@/lib/queries';
import { useRights } from '@/stores/rights';
import { useTaskFor } from '@/stores/ui';
import { Selection } from './catalog-tree';
import { restoreMade, useCatalog, useNewestPoints, useTaskPoints } from './queries';
import { CatalogBrowser } from './CatalogBrowser';
import { RestoreDialog } from './RestoreDialog';
import {
  VERIFICATION_SAMPLES,
  restoreOutcomeMessages,
  restoreRunCounts,
  verificationSummary,
  type RestoreOutcome,
} from './restore-texts';

const VERSION_ROW_HEIGHT = 84;

const dateOf = (text: string | null) => {
  const date = parseInstant(text);
  return date ? formatDateTime(date) : '—';
};

function VersionTimeline({
  points,
  selectedId,
  onSelect,
}: {
  points: RestorePoint[];
  selectedId: number | null;
  onSelect(point: RestorePoint): void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: points.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => VERSION_ROW_HEIGHT,
    overscan: 6,
  });
  // One tab stop for the whole timeline: the chosen version; the arrow keys go through the others.
  const selectedIndex = Math.max(
    0,
    points.findIndex((point) => point.run_id === selectedId),
  );
  const [focusIndex, setFocusIndex] = useState<number | null>(null);
  const tabStop = Math.min(focusIndex ?? selectedIndex, points.length - 1);

  function onKeyDown(event: KeyboardEvent<HTMLButtonElement>, index: number) {
    const next = listMove(event.key, index, points.length, 5);
    if (next === null) return;
    event.preventDefault();
    setFocusIndex(next);
    virtualizer.scrollToIndex(next);
    requestAnimationFrame(() =>
      scroller.current?.querySelector<HTMLElement>(`[data-version="${next}"]`)?.focus(),
    );
  }

  return (
    <div ref={scroller} className="min-h-[160px] flex-1 overflow-y-auto pr-1">
      <ul
        aria-label="Versions disponibles"
        className="relative border-l border-line"
        style={{ height: virtualizer.getTotalSize() }}
      >
        {virtualizer.getVirtualItems().map((item) => {
          const point = points[item.index]!;
          const active = point.run_id === selectedId;
          return (
            <li
              key={point.run_id}
              className="absolute left-0 right-0 pb-1.5 pl-3"
              style={{ transform: `translateY(${item.start}px)`, height: VERSION_ROW_HEIGHT }}
            >
              <span
                aria-hidden
                className={cn(
                  'absolute -left-[4.5px] top-3 h-2 w-2 rounded-full',
                  active ? 'bg-accent' : 'bg-line',
                )}
              />
              <button
                type="button"
                data-version={item.index}
                tabIndex={item.index === tabStop ? 0 : -1}
                aria-pressed={active}
                onKeyDown={(event) => onKeyDown(event, item.index)}
                onFocus={() => setFocusIndex(item.index)}
                onClick={() => onSelect(point)}
                className={cn(
                  'flex h-full w-full flex-col gap-0.5 rounded-lg border px-3 py-1.5 text-left',
                  active
                    ? 'border-accent bg-accent-soft'
                    : 'border-line bg-surface hover:bg-raised',
                )}
              >
                {/* The date is what tells versions apart: it keeps the whole first line. */}
                <span className="tabular w-full truncate whitespace-nowrap font-medium">
                  {dateOf(point.finished_at)}
                </span>
                <span className="flex w-full items-center gap-2">
                  <span className="tabular min-w-0 flex-1 truncate text-xs text-muted">
                    {`${formatCount(point.file_count)} fichier(s) · ${formatBytes(point.bytes_total)}`}
                  </span>
                  <Badge>{BACKUP_TYPE_LABELS[point.backup_type] ?? point.backup_type}</Badge>
                </span>
                {point.destination_available ? null : (
                  <span className="inline-flex items-center gap-1 text-xs font-medium text-danger-ink">
                    <Unplug size={12} aria-hidden />
                    Support déconnecté
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function RecentRestores({ runs }: { runs: RestoreRun[] }) {
  if (runs.length === 0) return null;
  return (
    <section aria-labelledby="recent-restores" className="flex flex-col gap-2">
      <h2 id="recent-restores" className="flex items-center gap-1.5 text-[13px] font-semibold">
        <History size={14} aria-hidden />
        Restaurations récentes
      </h2>
      <ul className="flex flex-col divide-y divide-line rounded-lg border border-line bg-surface">
        {runs.map((run) => (
          <li key={run.restore_id} className="flex flex-col gap-0.5 px-3 py-2">
            <span className="flex items-center gap-2">
              <span
                className="selectable min-w-0 flex-1 truncate font-mono text-xs"
                title={run.target_path}
              >
                {shortenPath(run.target_path, 32)}
              </span>
              {run.status === 'success' ? (
                <Badge tone="success">Terminée</Badge>
              ) : (
                <Badge tone="danger">Échouée</Badge>
              )}
            </span>
            <span className="tabular text-xs text-muted">
              {`${formatRelative(run.finished_at ?? run.started_at)} · ${restoreRunCounts(run)}`}
            </span>
            {run.status !== 'success' && run.error_message ? (
              <span
                className="selectable truncate text-xs text-danger-ink"
                title={run.error_message}
              >
                {run.error_message}
              </span>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

function VerificationPanel({ report }: { report: VerificationReport }) {
  const intact = report.corrupted === 0 && report.missing === 0;
  const Icon = intact ? CheckCircle2 : AlertTriangle;
  return (
    <div
      role="status"
      className={cn(
        'flex items-start gap-2 rounded-lg border px-3 py-2 text-[13px]',
        intact ? 'border-line bg-success-soft' : 'border-line bg-warning-soft',
      )}
    >
      <Icon size={16} aria-hidden className="mt-0.5 shrink-0" />
      <div className="min-w-0">
        <p className="font-medium">{verificationSummary(report)}</p>
        {report.corrupted_samples.length > 0 ? (
          <ul className="mt-1 flex flex-col gap-0.5">
            {report.corrupted_samples.slice(0, VERIFICATION_SAMPLES).map((path) => (
              <li key={path} className="selectable truncate font-mono text-xs" title={path}>
                {path}
              </li>
            ))}
          </ul>
        ) : null}
      </div>
    </div>
  );
}

function SelectedPoint({ point, onRestored }: { point: RestorePoint; onRestored(): void }) {
  const { operate } = useRights();
  const { tree, loaded } = useCatalog(point.run_id);
  const [selection, setSelection] = useState(() => Selection.empty(0));
  const [report, setReport] = useState<VerificationReport | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const unavailable = !point.destination_available;
  useEffect(() => setSelection(Selection.empty(tree?.files.length ?? 0)), [tree]);
  const paths = useMemo(() => (tree ? selection.paths(tree.files) : []), [tree, selection]);

  async function verify() {
    setVerifying(true);
    try {
      const result = await api.verifyRestorePoint(point.run_id);
      setReport(result);
    } catch (thrown) {
      notify.error('Vérification impossible', toCommandError(thrown).message);
    } finally {
      setVerifying(false);
    }
  }

  function restored(outcome: RestoreOutcome) {
    setRestoring(false);
    onRestored();
    for (const message of restoreOutcomeMessages(outcome)) {
      if (message.kind === 'success') notify.success(message.title, message.description);
      else if (message.kind === 'warning') notify.warning(message.title, message.description);
      else notify.error(message.title, message.description);
    }
  }

  return (
    <section
      aria-labelledby="selected-point"
      className="flex min-h-0 min-w-0 flex-1 flex-col gap-3 pb-1"
    >
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h2 id="selected-point" className="tabular text-[15px] font-semibold">
            {`Version du ${dateOf(point.finished_at)}`}
          </h2>
          <p
            className="selectable truncate font-mono text-xs text-muted"
            title={point.destination_path}
          >
            {shortenPath(point.destination_path, 56)}
          </p>
        </div>
        <div className="flex items-center gap-2">
          <Button disabled={unavailable || verifying} onClick={() => void verify()}>
            {verifying ? (
              <Loader2 size={14} aria-hidden className="animate-spin" />
            ) : (
              <ShieldCheck size={14} aria-hidden />
            )}
            Vérifier l'intégrité
          </Button>
          {operate ? (
            <Button
              variant="primary"
              disabled={unavailable || tree === null}
              onClick={() => setRestoring(true)}
            >
              <RotateCcw size={14} aria-hidden />
              {selection.count > 0
                ? `Restaurer (${formatCount(selection.count)})`
                : 'Restaurer tout'}
            </Button>
          ) : null}
        </div>
      </div>
      {report ? <VerificationPanel report={report} /> : null}
      <CatalogBrowser
        rootLabel={point.job_name}
        tree={tree}
        loaded={loaded}
        total={point.file_count}
        selection={selection}
        onSelectionChange={setSelection}
      />
      {operate ? (
        <RestoreDialog
          open={restoring}
          onOpenChange={setRestoring}
          point={point}
          paths={paths}
          onRestored={restored}
        />
      ) : null}
    </section>
  );
}

export function RestoreScreen() {
  const { points: newest, runs } = useNewestPoints();
  const { jobs } = useJobs();
  const [jobId, setJobId] = useState<number | null>(null);
  const [selectedId, setSelectedId] = useState<number | null>(null);
  useTaskFor('restore', (asked) => {
    setJobId(asked);
    setSelectedId(null);
  });
  const shownJob = jobId ?? newest?.[0]?.job_id ?? null;
  const points = useTaskPoints(shownJob);
  const selected = points?.find((point) => point.run_id === selectedId) ?? points?.[0] ?? null;
  const tasks = useMemo(() => {
    const names = new Map(jobs.map((job) => [job.id, job.name]));
    for (const point of newest ?? [])
      if (!names.has(point.job_id)) names.set(point.job_id, point.job_name);
    return [...names].map(([value, label]) => ({ value, label }));
  }, [jobs, newest]);

  return (
    <div className="mx-auto flex h-full max-w-[1400px] flex-col gap-4 p-6">
      <PageHeader
        title="Restauration"
        description="Retrouvez un fichier ou un dossier tel qu'il était lors d'une sauvegarde précédente, écrit dans le dossier de votre choix."
      />
      {newest === null ? (
        <div className="flex gap-4" aria-hidden>
          <Skeleton className="h-40 w-[220px]" />
          <Skeleton className="h-40 flex-1" />
        </div>
      ) : newest.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed border-line px-6 py-12 text-center">
          <History size={28} aria-hidden className="text-muted" />
          <h2 className="text-[15px] font-semibold">Aucune version restaurable</h2>
          <p className="max-w-[480px] text-muted">
            Les versions apparaissent ici après la première sauvegarde réussie d'une tâche. Chacune
            décrit l'état exact de la source à ce moment-là.
          </p>
        </div>
      ) : (
        <div className="flex min-h-0 flex-1 gap-4">
          <aside
            aria-labelledby="points-title"
            className="flex w-[212px] shrink-0 flex-col gap-3 xl:w-[264px]"
          >
            <SelectField
              label="Tâche"
              value={shownJob ?? 0}
              options={tasks}
              onValueChange={(value) => {
                setJobId(value);
                setSelectedId(null);
              }}
            />
            <div>
              <h2 id="points-title" className="text-[13px] font-semibold">
                Versions disponibles
              </h2>
              <p className="tabular text-xs text-muted">
                {points === null
                  ? 'Lecture du catalogue…'
                  : `${formatCount(points.length)} sauvegarde(s) consultable(s)`}
              </p>
            </div>
            {points === null ? (
              <Skeleton className="h-40" />
            ) : (
              <VersionTimeline
                key={shownJob}
                points={points}
                selectedId={selected?.run_id ?? null}
                onSelect={(point) => setSelectedId(point.run_id)}
              />
            )}
            <div className="max-h-[40%] shrink-0 overflow-y-auto">
              <RecentRestores runs={runs} />
            </div>
          </aside>
          {selected ? (
            <SelectedPoint
              key={selected.run_id}
              point={selected}
              onRestored={() => void restoreMade(selected.run_id)}
            />
          ) : null}
        </div>
      )}
    </div>
  );
}
