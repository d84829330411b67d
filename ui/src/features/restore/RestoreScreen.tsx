import {
  AlertTriangle,
  CheckCircle2,
  History,
  Loader2,
  RotateCcw,
  Search,
  ShieldCheck,
  Unplug,
} from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { cn } from '@/components/ui/cn';
import { DataTable, type Column, type RowKey } from '@/components/ui/data-table';
import { inputClass } from '@/components/ui/field';
import { PageHeader } from '@/components/ui/page-header';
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
import type { RestoreFile, RestorePoint, RestoreRun } from '@/lib/types';
import { notify } from '@/stores/messages';
import { useRights } from '@/stores/rights';
import { RestoreDialog } from './RestoreDialog';
import {
  VERIFICATION_SAMPLES,
  restoreOutcomeMessages,
  restoreRunCounts,
  splitCatalogPath,
  verificationSummary,
  type RestoreOutcome,
  type VerificationReport,
} from './restore-texts';

export const CATALOG_QUERY_DELAY_MS = 300;
export const CATALOG_ROWS = 500;
const RECENT_RESTORES = 10;

const dateOf = (text: string | null) => {
  const date = parseInstant(text);
  return date ? formatDateTime(date) : '—';
};

function usePoints() {
  const [points, setPoints] = useState<RestorePoint[] | null>(null);
  const [runs, setRuns] = useState<RestoreRun[]>([]);
  const load = useCallback(async () => {
    try {
      const [nextPoints, nextRuns] = await Promise.all([
        api.listRestorePoints(null),
        api.listRestoreRuns(RECENT_RESTORES),
      ]);
      setPoints(nextPoints);
      setRuns(nextRuns);
    } catch (thrown) {
      setPoints((current) => current ?? []);
      notify.error('Versions illisibles', toCommandError(thrown).message);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return { points, runs, load };
}

// The catalogue of the selected point, read 300 ms after the point or the filter changes.
function useCatalog(runId: number | null, filter: string, reloads: number) {
  const [files, setFiles] = useState<RestoreFile[] | null>(null);
  const [loading, setLoading] = useState(false);
  useEffect(() => {
    if (runId === null) {
      setFiles(null);
      return;
    }
    let current = true;
    setLoading(true);
    const timer = setTimeout(() => {
      const text = filter.trim();
      api
        .listRestoreFiles(runId, text === '' ? undefined : text, CATALOG_ROWS)
        .then(
          (rows) => current && setFiles(rows),
          (thrown) => current && notify.error('Contenu illisible', toCommandError(thrown).message),
        )
        .finally(() => current && setLoading(false));
    }, CATALOG_QUERY_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [runId, filter, reloads]);
  return { files, loading };
}

function PointList({
  points,
  selectedId,
  onSelect,
}: {
  points: RestorePoint[];
  selectedId: number | null;
  onSelect(point: RestorePoint): void;
}) {
  return (
    <ul className="flex flex-col gap-1.5" aria-label="Versions disponibles">
      {points.map((point) => {
        const active = point.run_id === selectedId;
        return (
          <li key={point.run_id}>
            <button
              type="button"
              aria-pressed={active}
              onClick={() => onSelect(point)}
              className={cn(
                'flex w-full flex-col gap-0.5 rounded-lg border px-3 py-2 text-left',
                active ? 'border-accent bg-accent-soft' : 'border-line bg-surface hover:bg-raised',
              )}
            >
              <span className="flex w-full items-center gap-2">
                <span className="min-w-0 flex-1 truncate font-medium" title={point.job_name}>
                  {point.job_name}
                </span>
                <Badge>{BACKUP_TYPE_LABELS[point.backup_type] ?? point.backup_type}</Badge>
              </span>
              <span className="tabular text-xs text-muted">{dateOf(point.finished_at)}</span>
              <span className="tabular text-xs text-muted">
                {`${formatCount(point.file_count)} fichier(s) · ${formatBytes(point.bytes_total)}`}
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

function catalogColumns(
  checked: ReadonlyMap<string, number>,
  toggle: (file: RestoreFile) => void,
): Column<RestoreFile>[] {
  return [
    {
      id: 'check',
      header: 'Sélection',
      // The header's text is for screen readers; the cell holds only the box.
      className: 'w-8 !px-2 [&>span]:sr-only',
      cell: (file) => (
        <input
          type="checkbox"
          tabIndex={-1}
          checked={checked.has(file.file_path)}
          aria-label={`Sélectionner ${file.file_path}`}
          onClick={(event) => event.stopPropagation()}
          onChange={() => toggle(file)}
          className="accent-[rgb(var(--accent))]"
        />
      ),
    },
    {
      id: 'file',
      header: 'Fichier',
      sortValue: (file) => file.file_path,
      cell: (file) => {
        const { folder, name } = splitCatalogPath(file.file_path);
        return (
          // The name stays readable; a long folder part gives way first.
          <span className="selectable flex min-w-0" title={file.file_path}>
            <span className="min-w-0 truncate text-muted">{folder}</span>
            <span className="max-w-full shrink-0 truncate">{name}</span>
          </span>
        );
      },
    },
    {
      id: 'size',
      header: 'Taille',
      className: 'w-[88px] !px-2 text-right',
      sortValue: (file) => file.file_size,
      cell: (file) => (
        <span className="tabular whitespace-nowrap">{formatBytes(file.file_size)}</span>
      ),
    },
    {
      id: 'modified',
      header: 'Modifié',
      className: 'w-[92px] !px-2',
      sortValue: (file) => file.modified_at,
      cell: (file) => {
        const date = parseInstant(file.modified_at);
        return (
          <span
            className="tabular block truncate text-muted"
            title={date ? formatDateTime(date) : undefined}
          >
            {date ? formatRelative(date) : '—'}
          </span>
        );
      },
    },
    {
      id: 'state',
      header: 'État',
      className: 'w-[120px] !px-2',
      cell: (file) =>
        !file.available ? (
          <Badge tone="danger">Absent du support</Badge>
        ) : file.version > 1 ? (
          <span className="text-xs text-muted">{`Version ${formatCount(file.version)}`}</span>
        ) : null,
    },
  ];
}

function Catalogue({
  point,
  filter,
  onFilterChange,
  checked,
  onCheckedChange,
  reloads,
}: {
  point: RestorePoint;
  filter: string;
  onFilterChange(text: string): void;
  checked: ReadonlyMap<string, number>;
  onCheckedChange(next: Map<string, number>): void;
  reloads: number;
}) {
  const { files, loading } = useCatalog(point.run_id, filter, reloads);
  const rows = useMemo(() => files ?? [], [files]);
  const sizes = useRef(new Map<string, number>());
  for (const file of rows) sizes.current.set(file.file_path, file.file_size);

  const toggle = useCallback(
    (file: RestoreFile) => {
      const next = new Map(checked);
      if (next.has(file.file_path)) next.delete(file.file_path);
      else next.set(file.file_path, file.file_size);
      onCheckedChange(next);
    },
    [checked, onCheckedChange],
  );
  const columns = useMemo(() => catalogColumns(checked, toggle), [checked, toggle]);
  const selectedKeys = useMemo(() => [...checked.keys()], [checked]);
  const selectedBytes = [...checked.values()].reduce((sum, size) => sum + size, 0);

  return (
    <>
      <div className="flex flex-wrap items-center gap-3">
        <div className="relative min-w-[330px] flex-1">
          <Search
            size={14}
            aria-hidden
            className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-muted"
          />
          <input
            type="search"
            value={filter}
            aria-label="Filtrer par nom de fichier ou de dossier…"
            placeholder="Filtrer par nom de fichier ou de dossier…"
            onChange={(event) => onFilterChange(event.target.value)}
            className={cn(inputClass, 'pl-8')}
          />
        </div>
        <p className="tabular text-xs text-muted" aria-live="polite">
          {checked.size > 0
            ? `${formatCount(checked.size)} sélectionné(s) · ${formatBytes(selectedBytes)}`
            : 'Aucune sélection : toute la version sera restaurée'}
        </p>
      </div>
      <div className="relative min-h-[260px] flex-1 overflow-auto rounded-lg border border-line bg-surface">
        {files === null ? (
          <div className="flex flex-col gap-2 p-3">
            <p className="flex items-center gap-2 text-[13px] text-muted">
              <Loader2 size={14} aria-hidden className="animate-spin" />
              Lecture du catalogue…
            </p>
            {[0, 1, 2, 3].map((row) => (
              <Skeleton key={row} className="h-6" />
            ))}
          </div>
        ) : rows.length === 0 ? (
          <p className="flex h-full min-h-[140px] items-center justify-center p-6 text-center text-muted">
            {loading ? 'Lecture du catalogue…' : 'Aucun fichier ne correspond à ce filtre.'}
          </p>
        ) : (
          <>
            {loading ? (
              <p className="sr-only" role="status">
                Lecture du catalogue…
              </p>
            ) : null}
            <DataTable
              label="Contenu de la version"
              rows={rows}
              columns={columns}
              rowKey={(file) => file.file_path}
              selected={selectedKeys}
              onSelectedChange={(keys: RowKey[]) => {
                const next = new Map<string, number>();
                for (const key of keys) {
                  const path = String(key);
                  next.set(path, checked.get(path) ?? sizes.current.get(path) ?? 0);
                }
                onCheckedChange(next);
              }}
            />
          </>
        )}
      </div>
      {rows.length === CATALOG_ROWS ? (
        <p className="flex items-start gap-2 text-xs text-muted">
          <AlertTriangle size={13} aria-hidden className="mt-0.5 shrink-0" />
          Seuls les 500 premiers fichiers sont affichés. Affinez le filtre pour voir le reste — la
          restauration, elle, porte bien sur toute la version quand rien n'est sélectionné.
        </p>
      ) : null}
    </>
  );
}

function SelectedPoint({
  point,
  filter,
  onFilterChange,
  onRestored,
}: {
  point: RestorePoint;
  filter: string;
  onFilterChange(text: string): void;
  onRestored(): void;
}) {
  const { operate } = useRights();
  const [checked, setChecked] = useState<Map<string, number>>(new Map());
  const [report, setReport] = useState<VerificationReport | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [reloads, setReloads] = useState(0);
  const unavailable = !point.destination_available;

  async function verify() {
    setVerifying(true);
    try {
      const result = await api.verifyRestorePoint(point.run_id);
      setReport(result as unknown as VerificationReport);
    } catch (thrown) {
      notify.error('Vérification impossible', toCommandError(thrown).message);
    } finally {
      setVerifying(false);
    }
  }

  function restored(outcome: RestoreOutcome) {
    setRestoring(false);
    setChecked(new Map());
    setReloads((count) => count + 1);
    onRestored();
    for (const message of restoreOutcomeMessages(outcome)) {
      if (message.kind === 'success') notify.success(message.title, message.description);
      else notify.warning(message.title, message.description);
    }
  }

  return (
    <section
      aria-labelledby="selected-point"
      className="flex min-h-0 min-w-0 flex-1 flex-col gap-3 overflow-y-auto pb-1"
    >
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h2 id="selected-point" className="text-[15px] font-semibold">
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
            <Button variant="primary" disabled={unavailable} onClick={() => setRestoring(true)}>
              <RotateCcw size={14} aria-hidden />
              {checked.size > 0 ? `Restaurer (${formatCount(checked.size)})` : 'Restaurer tout'}
            </Button>
          ) : null}
        </div>
      </div>
      {report ? <VerificationPanel report={report} /> : null}
      <Catalogue
        point={point}
        filter={filter}
        onFilterChange={onFilterChange}
        checked={checked}
        onCheckedChange={setChecked}
        reloads={reloads}
      />
      {operate ? (
        <RestoreDialog
          open={restoring}
          onOpenChange={setRestoring}
          point={point}
          paths={[...checked.keys()]}
          onRestored={restored}
        />
      ) : null}
    </section>
  );
}

export function RestoreScreen() {
  const { points, runs, load } = usePoints();
  const [selectedId, setSelectedId] = useState<number | null>(null);
  const [filter, setFilter] = useState('');
  const selected = points?.find((point) => point.run_id === selectedId) ?? points?.[0] ?? null;

  return (
    <div className="mx-auto flex h-full max-w-[1400px] flex-col gap-4 p-6">
      <PageHeader
        title="Restauration"
        description="Retrouvez un fichier ou un dossier tel qu'il était lors d'une sauvegarde précédente, écrit dans le dossier de votre choix."
      />
      {points === null ? (
        <div className="flex gap-4" aria-hidden>
          <Skeleton className="h-40 w-[220px]" />
          <Skeleton className="h-40 flex-1" />
        </div>
      ) : points.length === 0 ? (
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
            className="flex w-[196px] shrink-0 flex-col gap-4 overflow-y-auto pr-1 xl:w-[264px]"
          >
            <div className="flex flex-col gap-2">
              <div>
                <h2 id="points-title" className="text-[13px] font-semibold">
                  Versions disponibles
                </h2>
                <p className="text-xs text-muted">
                  {`${formatCount(points.length)} sauvegarde(s) consultable(s)`}
                </p>
              </div>
              <PointList
                points={points}
                selectedId={selected?.run_id ?? null}
                onSelect={(point) => setSelectedId(point.run_id)}
              />
            </div>
            <RecentRestores runs={runs} />
          </aside>
          {selected ? (
            <SelectedPoint
              key={selected.run_id}
              point={selected}
              filter={filter}
              onFilterChange={setFilter}
              onRestored={() => void load()}
            />
          ) : null}
        </div>
      )}
    </div>
  );
}
