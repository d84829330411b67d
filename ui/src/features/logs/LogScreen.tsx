import { Download, Loader2, RefreshCw, ScrollText, Trash2 } from 'lucide-react';
import { keepPreviousData, useInfiniteQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Badge, type Tone } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { DataTable, type Column, type RowKey } from '@/components/ui/data-table';
import { SearchField } from '@/components/ui/search-field';
import { FilterTabs } from '@/components/ui/filter-tabs';
import { PageHeader } from '@/components/ui/page-header';
import { SelectField } from '@/components/ui/select-field';
import { Skeleton } from '@/components/ui/skeleton';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { formatCount, formatDateTime, parseInstant } from '@/lib/formats';
import type { LogEntry, LogLevel } from '@/lib/types';
import { queryKeys, useJobs } from '@/lib/queries';
import { notify, useFailureToast } from '@/stores/messages';
import { useRights } from '@/stores/rights';
import { useSettings } from '@/stores/settings';
import { useTaskFor } from '@/stores/ui';
import { saveLogExport } from './export';
import {
  LEVEL_LABELS,
  LEVEL_TABS,
  jobNamesOf,
  jobText,
  levelOf,
  logStamp,
  type LevelTab,
} from './log-lines';

export const LOG_QUERY_DELAY_MS = 250;
export const LOG_SCREEN_LINES = 500;
const LOG_EXPORT_PAGE = 2000;

const LEVEL_TONES: Record<LogLevel, Tone> = {
  info: 'neutral',
  success: 'success',
  warning: 'warning',
  error: 'danger',
};

export interface LogFilters {
  tab: LevelTab;
  search: string;
  jobId: number | null;
}

const queryOf = (filters: LogFilters, limit: number, beforeId: number | null) => {
  const text = filters.search.trim();
  return {
    limit,
    level: filters.tab,
    search: text === '' ? null : text,
    job_id: filters.jobId,
    ...(beforeId === null ? {} : { before_id: beforeId }),
  };
};

// Every line that matches the filters, newest first, in the largest pages the back end gives.
export async function everyMatchingLine(filters: LogFilters): Promise<LogEntry[]> {
  const lines: LogEntry[] = [];
  for (;;) {
    const page = await api.recentLogs(queryOf(filters, LOG_EXPORT_PAGE, lines.at(-1)?.id ?? null));
    lines.push(...page);
    if (page.length < LOG_EXPORT_PAGE) return lines;
  }
}

// The lines that match the filters, read a moment after the last keystroke; the lines shown stay
// until the new ones arrive. The next page continues from the oldest line shown, so lines
// written meanwhile shift nothing.
function useLogLines(filters: LogFilters) {
  const [asked, setAsked] = useState(filters);
  useEffect(() => {
    const timer = setTimeout(() => setAsked(filters), LOG_QUERY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [filters]);
  const query = useInfiniteQuery({
    queryKey: [...queryKeys.logs, 'screen', asked],
    queryFn: ({ pageParam }) => api.recentLogs(queryOf(asked, LOG_SCREEN_LINES, pageParam)),
    initialPageParam: null as number | null,
    getNextPageParam: (page) =>
      page.length < LOG_SCREEN_LINES ? undefined : (page.at(-1)?.id ?? undefined),
    placeholderData: keepPreviousData,
    // Each visit reads the journal again: lines come from more than the events tell of.
    staleTime: 0,
  });
  useFailureToast('Journal illisible', query.error, query.errorUpdatedAt);
  const lines = useMemo(() => query.data?.pages.flat() ?? null, [query.data]);
  const load = async () => {
    const result = await query.refetch();
    if (result.error) throw result.error;
  };
  return {
    lines,
    complete: !query.hasNextPage,
    loadingOlder: query.isFetchingNextPage,
    load,
    loadOlder: () => query.fetchNextPage(),
  };
}

// Asks for the next page when the end of the list comes into view.
function OlderLines({ loading, onLoad }: { loading: boolean; onLoad(): void }) {
  const sentinel = useRef<HTMLDivElement>(null);
  const latest = useRef(onLoad);
  latest.current = onLoad;
  useEffect(() => {
    const element = sentinel.current;
    if (!element || loading) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) latest.current();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [loading]);
  return (
    <div ref={sentinel} className="flex justify-center p-3">
      <Button disabled={loading} onClick={onLoad}>
        {loading ? <Loader2 size={14} aria-hidden className="animate-spin" /> : null}
        Afficher les lignes plus anciennes
      </Button>
    </div>
  );
}

export function LogScreen() {
  const retention = useSettings((state) => state.settings.log_retention_days);
  const { jobs } = useJobs();
  const { operate } = useRights();
  const [tab, setTab] = useState<LevelTab>('all');
  const [search, setSearch] = useState('');
  const [jobId, setJobId] = useState<number | null>(null);
  useTaskFor('log', setJobId);
  const [selected, setSelected] = useState<RowKey[]>([]);
  const [confirmClear, setConfirmClear] = useState(false);
  const [clearing, setClearing] = useState(false);
  const filters = useMemo(() => ({ tab, search, jobId }), [tab, search, jobId]);
  const { lines, complete, loadingOlder, load, loadOlder } = useLogLines(filters);
  const jobNames = useMemo(() => jobNamesOf(jobs), [jobs]);
  const [exporting, setExporting] = useState(false);

  const columns = useMemo<Column<LogEntry>[]>(
    () => [
      {
        id: 'time',
        header: 'Heure',
        className: 'w-[132px]',
        cell: (entry) => {
          const date = parseInstant(entry.created_at);
          return (
            <span
              className="tabular whitespace-nowrap text-muted"
              title={date ? formatDateTime(date) : undefined}
            >
              {logStamp(entry.created_at)}
            </span>
          );
        },
      },
      {
        id: 'level',
        header: 'Niveau',
        className: 'w-[88px]',
        cell: (entry) => (
          <Badge tone={LEVEL_TONES[levelOf(entry)]}>{LEVEL_LABELS[levelOf(entry)]}</Badge>
        ),
      },
      {
        id: 'job',
        header: 'Tâche',
        className: 'w-[22%]',
        cell: (entry) => {
          const text = jobText(entry, jobNames);
          return (
            <span className="block truncate" title={text}>
              {text}
            </span>
          );
        },
      },
      {
        id: 'message',
        header: 'Message',
        cell: (entry) => (
          <span className="selectable block whitespace-normal break-words py-2">
            {entry.message}
          </span>
        ),
      },
    ],
    [jobNames],
  );

  async function refresh() {
    try {
      await load();
      notify.success('Journal actualisé');
    } catch {
      // The failed reading is told by the reading itself.
    }
  }

  // Every line that matches the filters, not only those loaded on the screen.
  async function exportLines() {
    if (!lines || lines.length === 0) return;
    setExporting(true);
    try {
      const all = await everyMatchingLine(filters);
      if (await saveLogExport(all, jobNames, new Date())) {
        notify.success('Journal exporté', `${formatCount(all.length)} ligne(s)`);
      }
    } catch (thrown) {
      notify.error('Export impossible', toCommandError(thrown).message);
    } finally {
      setExporting(false);
    }
  }

  async function clear() {
    setClearing(true);
    try {
      const deleted = await api.clearLogs();
      setConfirmClear(false);
      await load().catch(() => undefined);
      notify.success(`${formatCount(deleted)} ligne(s) supprimée(s)`);
    } catch (thrown) {
      notify.error('Suppression impossible', toCommandError(thrown).message);
    } finally {
      setClearing(false);
    }
  }

  return (
    <div className="mx-auto flex h-full max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader
        title="Journal d'activité"
        description={`Historique des sauvegardes, restaurations et alertes. Conservation : ${formatCount(retention)} jours.`}
        actions={
          <>
            <Button onClick={() => void refresh()}>
              <RefreshCw size={14} aria-hidden />
              Actualiser
            </Button>
            <Button
              disabled={!lines || lines.length === 0 || exporting}
              onClick={() => void exportLines()}
            >
              {exporting ? (
                <Loader2 size={14} aria-hidden className="animate-spin" />
              ) : (
                <Download size={14} aria-hidden />
              )}
              Exporter
            </Button>
            {operate ? (
              <Button onClick={() => setConfirmClear(true)}>
                <Trash2 size={14} aria-hidden />
                Vider
              </Button>
            ) : null}
          </>
        }
      />
      <div className="flex flex-wrap items-center gap-3">
        <FilterTabs<LevelTab>
          label="Niveau"
          value={tab}
          options={LEVEL_TABS}
          onValueChange={setTab}
        />
        <SelectField<number>
          label="Tâche"
          className="w-[200px] [&>label]:sr-only"
          value={jobId ?? 0}
          options={[
            { value: 0, label: 'Toutes les tâches' },
            ...jobs.map((job) => ({ value: job.id, label: job.name })),
          ]}
          onValueChange={(value) => setJobId(value === 0 ? null : value)}
        />
        <SearchField
          value={search}
          onChange={setSearch}
          placeholder="Rechercher dans le journal…"
          className="min-w-[200px] flex-1"
        />
      </div>
      <div className="min-h-0 flex-1 overflow-auto rounded-lg border border-line bg-surface">
        {lines === null ? (
          <div className="flex flex-col gap-2 p-3" aria-hidden>
            {[0, 1, 2, 3, 4].map((row) => (
              <Skeleton key={row} className="h-6" />
            ))}
          </div>
        ) : lines.length === 0 ? (
          <div className="flex h-full min-h-[160px] flex-col items-center justify-center gap-2 p-6 text-center text-muted">
            <ScrollText size={24} aria-hidden />
            <p>Aucun évènement ne correspond à ces critères.</p>
          </div>
        ) : (
          <DataTable
            label="Journal d'activité"
            rows={lines}
            columns={columns}
            rowKey={(entry) => entry.id}
            selected={selected}
            onSelectedChange={setSelected}
          />
        )}
        {lines && lines.length > 0 && !complete ? (
          <OlderLines loading={loadingOlder} onLoad={() => void loadOlder()} />
        ) : null}
      </div>
      <ConfirmDialog
        open={confirmClear}
        onOpenChange={setConfirmClear}
        title="Vider le journal ?"
        description="Toutes les lignes sont supprimées. Cela n'affecte ni vos tâches, ni vos sauvegardes, ni l'historique des exécutions."
        confirmLabel="Vider"
        busy={clearing}
        onConfirm={() => void clear()}
      />
    </div>
  );
}
