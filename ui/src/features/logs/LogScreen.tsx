import { Download, RefreshCw, ScrollText, Search, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Badge, type Tone } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { cn } from '@/components/ui/cn';
import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { DataTable, type Column, type RowKey } from '@/components/ui/data-table';
import { inputClass } from '@/components/ui/field';
import { FilterTabs } from '@/components/ui/filter-tabs';
import { PageHeader } from '@/components/ui/page-header';
import { Skeleton } from '@/components/ui/skeleton';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { formatCount, formatDateTime, parseInstant } from '@/lib/formats';
import type { LogEntry, LogLevel } from '@/lib/types';
import { useBackups } from '@/stores/backup';
import { notify } from '@/stores/messages';
import { useRights } from '@/stores/rights';
import { useSettings } from '@/stores/settings';
import { saveLogExport } from './export';
import {
  LEVEL_LABELS,
  LEVEL_TABS,
  jobNamesOf,
  jobText,
  levelOf,
  timeOfDay,
  type LevelTab,
} from './log-lines';

export const LOG_QUERY_DELAY_MS = 250;
export const LOG_SCREEN_LINES = 500;

const LEVEL_TONES: Record<LogLevel, Tone> = {
  info: 'neutral',
  success: 'success',
  warning: 'warning',
  error: 'danger',
};

function useLogLines(tab: LevelTab, search: string) {
  const [lines, setLines] = useState<LogEntry[] | null>(null);
  const query = useRef({ tab, search });
  query.current = { tab, search };
  const generation = useRef(0);

  const load = useCallback(async () => {
    generation.current += 1;
    const mine = generation.current;
    const text = query.current.search.trim();
    const entries = await api.recentLogs({
      limit: LOG_SCREEN_LINES,
      level: query.current.tab,
      search: text === '' ? null : text,
    });
    if (mine === generation.current) setLines(entries);
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => {
      load().catch((thrown) => notify.error('Journal illisible', toCommandError(thrown).message));
    }, LOG_QUERY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [tab, search, load]);

  return { lines, load };
}

export function LogScreen() {
  const retention = useSettings((state) => state.settings.log_retention_days);
  const jobs = useBackups((state) => state.jobs);
  const { operate } = useRights();
  const [tab, setTab] = useState<LevelTab>('all');
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<RowKey[]>([]);
  const [confirmClear, setConfirmClear] = useState(false);
  const [clearing, setClearing] = useState(false);
  const { lines, load } = useLogLines(tab, search);
  const jobNames = useMemo(() => jobNamesOf(jobs), [jobs]);

  const columns = useMemo<Column<LogEntry>[]>(
    () => [
      {
        id: 'time',
        header: 'Heure',
        className: 'w-[92px]',
        cell: (entry) => {
          const date = parseInstant(entry.created_at);
          return (
            <span className="tabular text-muted" title={date ? formatDateTime(date) : undefined}>
              {timeOfDay(entry.created_at)}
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
    } catch (thrown) {
      notify.error('Journal illisible', toCommandError(thrown).message);
    }
  }

  async function exportLines() {
    if (!lines || lines.length === 0) return;
    try {
      if (await saveLogExport(lines, jobNames, new Date())) notify.success('Journal exporté');
    } catch (thrown) {
      notify.error('Export impossible', toCommandError(thrown).message);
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
            <Button disabled={!lines || lines.length === 0} onClick={() => void exportLines()}>
              <Download size={14} aria-hidden />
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
        <div className="relative min-w-[200px] flex-1">
          <Search
            size={14}
            aria-hidden
            className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-muted"
          />
          <input
            type="search"
            value={search}
            aria-label="Rechercher dans le journal…"
            placeholder="Rechercher dans le journal…"
            onChange={(event) => setSearch(event.target.value)}
            className={cn(inputClass, 'pl-8')}
          />
        </div>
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
