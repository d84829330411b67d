import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronRight, File, Folder, Loader2 } from 'lucide-react';
import { useDeferredValue, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Badge } from '@/components/ui/badge';
import { cn } from '@/components/ui/cn';
import { SearchField } from '@/components/ui/search-field';
import { listMove } from '@/components/ui/roving';
import { Skeleton } from '@/components/ui/skeleton';
import {
  formatBytes,
  formatCount,
  formatDateTime,
  formatRelative,
  parseInstant,
} from '@/lib/formats';
import type { RestoreFile } from '@/lib/types';
import {
  breadcrumbs,
  folderRows,
  rowKey,
  searchRows,
  Selection,
  type CatalogRow,
  type CatalogTree,
} from './catalog-tree';
import { splitCatalogPath } from './restore-texts';

const ROW_HEIGHT = 36;
// The end of a name is what tells "rapport-v2.pdf" from "rapport-v3.pdf": it never gives way.
const KEPT_END = 10;

function MiddleEllipsis({ text, className }: { text: string; className?: string }) {
  const cut = Math.max(0, text.length - KEPT_END);
  return (
    <span className={cn('flex min-w-0', className)}>
      <span className="min-w-0 truncate">{text.slice(0, cut)}</span>
      <span className="shrink-0 whitespace-pre">{text.slice(cut)}</span>
    </span>
  );
}

function CheckBox({
  state,
  label,
  onToggle,
}: {
  state: 'all' | 'some' | 'none';
  label: string;
  onToggle(shift: boolean): void;
}) {
  return (
    <input
      type="checkbox"
      tabIndex={-1}
      checked={state === 'all'}
      ref={(box) => {
        if (box) box.indeterminate = state === 'some';
      }}
      aria-label={label}
      onClick={(event) => {
        event.stopPropagation();
        onToggle(event.shiftKey);
      }}
      onChange={() => undefined}
      className="accent-[rgb(var(--accent))]"
    />
  );
}

function SizeAndDateCells({ bytes, date }: { bytes: number; date: Date | null }) {
  return (
    <>
      <td className="tabular whitespace-nowrap px-2 text-right">{formatBytes(bytes)}</td>
      <td
        className="tabular whitespace-nowrap px-2 text-muted"
        title={date ? formatDateTime(date) : undefined}
      >
        <span className="block truncate">{date ? formatRelative(date) : '—'}</span>
      </td>
    </>
  );
}

function FileCells({ file, showFolder }: { file: RestoreFile; showFolder: boolean }) {
  const { folder, name } = splitCatalogPath(file.file_path);
  const date = parseInstant(file.modified_at);
  return (
    <>
      <td className="px-2">
        <span className="selectable flex min-w-0 items-center gap-1.5" title={file.file_path}>
          <File size={14} aria-hidden className="shrink-0 text-muted" />
          {showFolder && folder ? (
            <span className="min-w-0 max-w-[45%] shrink truncate text-muted">{folder}</span>
          ) : null}
          <MiddleEllipsis text={name} />
        </span>
      </td>
      <SizeAndDateCells bytes={file.file_size} date={date} />
      <td className="px-2">
        {!file.available ? (
          <Badge tone="danger">Absent du support</Badge>
        ) : file.version > 1 ? (
          <span className="whitespace-nowrap text-xs text-muted">{`Version ${formatCount(file.version)}`}</span>
        ) : null}
      </td>
    </>
  );
}

function FolderCells({ tree, row }: { tree: CatalogTree; row: CatalogRow & { kind: 'folder' } }) {
  const { folder } = row;
  const count = folder.end - folder.start;
  let newest: string | null = null;
  for (let i = folder.start; i < folder.end; i += 1) {
    const at = tree.files[i]!.modified_at;
    if (at && (newest === null || at > newest)) newest = at;
  }
  const date = parseInstant(newest);
  return (
    <>
      <td className="px-2">
        <span className="flex min-w-0 items-center gap-1.5 font-medium" title={folder.path}>
          <Folder size={14} aria-hidden className="shrink-0 text-accent" />
          <MiddleEllipsis text={folder.name} />
        </span>
      </td>
      <SizeAndDateCells bytes={folder.bytes} date={date} />
      <td className="tabular whitespace-nowrap px-2 text-xs text-muted">
        {`${formatCount(count)} fichier(s)`}
      </td>
    </>
  );
}

// The point as folders: breadcrumbs, folders first, check boxes on files and whole folders
// (Shift for a range), a search over the whole point, and only the visible rows in the page.
export function CatalogBrowser({
  rootLabel,
  tree,
  loaded,
  total,
  selection,
  onSelectionChange,
}: {
  rootLabel: string;
  tree: CatalogTree | null;
  loaded: number;
  total: number;
  selection: Selection;
  onSelectionChange(next: Selection): void;
}) {
  const [folder, setFolder] = useState('');
  const [filter, setFilter] = useState('');
  const term = useDeferredValue(filter);
  const [focusIndex, setFocusIndex] = useState(0);
  const anchor = useRef<number | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const rows = useMemo(() => {
    if (!tree) return [];
    return term.trim() !== '' ? searchRows(tree, term) : folderRows(tree, folder);
  }, [tree, folder, term]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
  });

  function open(path: string) {
    setFolder(path);
    setFocusIndex(0);
    anchor.current = null;
    scroller.current?.scrollTo({ top: 0 });
  }

  function toggle(index: number, shift: boolean) {
    const row = rows[index]!;
    const on = selection.rowState(row) !== 'all';
    const from = shift && anchor.current !== null ? Math.min(anchor.current, index) : index;
    const to = shift && anchor.current !== null ? Math.max(anchor.current, index) : index;
    onSelectionChange(selection.set(rows.slice(from, to + 1), on));
    anchor.current = index;
    setFocusIndex(index);
  }

  const shownState = useMemo(() => {
    if (rows.length === 0) return 'none' as const;
    const states = new Set(rows.map((row) => selection.rowState(row)));
    return states.size === 1 ? [...states][0]! : ('some' as const);
  }, [rows, selection]);

  function focusRow(index: number) {
    const next = Math.max(0, Math.min(rows.length - 1, index));
    setFocusIndex(next);
    virtualizer.scrollToIndex(next);
    requestAnimationFrame(() =>
      scroller.current?.querySelector<HTMLElement>(`[data-index="${next}"]`)?.focus(),
    );
  }

  function onRowKeyDown(event: KeyboardEvent, index: number) {
    const row = rows[index]!;
    const next = listMove(event.key, index, rows.length, 10);
    if (next !== null) {
      event.preventDefault();
      focusRow(next);
    } else if (event.key === ' ') {
      event.preventDefault();
      toggle(index, event.shiftKey);
    } else if (event.key === 'Enter' && row.kind === 'folder') {
      event.preventDefault();
      open(row.folder.path);
    } else if (event.key === 'Backspace' && folder !== '') {
      event.preventDefault();
      open(folder.includes('/') ? folder.slice(0, folder.lastIndexOf('/')) : '');
    }
  }

  const searching = term.trim() !== '';
  const items = virtualizer.getVirtualItems();
  const padTop = items[0]?.start ?? 0;
  const padBottom = virtualizer.getTotalSize() - (items.at(-1)?.end ?? 0);
  const selectedBytes = useMemo(() => (tree ? selection.bytes(tree.files) : 0), [tree, selection]);

  return (
    <>
      <div className="flex flex-wrap items-center gap-3">
        <SearchField
          value={filter}
          placeholder="Filtrer par nom de fichier ou de dossier…"
          onChange={(value) => {
            setFilter(value);
            setFocusIndex(0);
            anchor.current = null;
          }}
          className="min-w-[260px] flex-1"
        />
        <p className="tabular text-xs text-muted" aria-live="polite">
          {selection.count > 0
            ? `${formatCount(selection.count)} sélectionné(s) · ${formatBytes(selectedBytes)}`
            : 'Aucune sélection : toute la version sera restaurée'}
        </p>
      </div>
      <nav aria-label="Emplacement" className={cn('min-w-0', searching && 'invisible')}>
        <ol className="flex min-w-0 flex-wrap items-center gap-0.5 text-[13px]">
          {[
            { path: '', label: rootLabel },
            ...breadcrumbs(folder).map((path) => ({
              path,
              label: path.slice(path.lastIndexOf('/') + 1),
            })),
          ].map((crumb, index, all) => (
            <li key={crumb.path} className="flex min-w-0 items-center gap-0.5">
              {index > 0 ? <ChevronRight size={12} aria-hidden className="text-muted" /> : null}
              {index === all.length - 1 ? (
                <span aria-current="location" className="truncate px-1 font-medium">
                  {crumb.label}
                </span>
              ) : (
                <button
                  type="button"
                  onClick={() => open(crumb.path)}
                  className="truncate rounded px-1 text-muted hover:bg-raised hover:text-ink"
                >
                  {crumb.label}
                </button>
              )}
            </li>
          ))}
        </ol>
      </nav>
      <div
        ref={scroller}
        className="relative min-h-[220px] flex-1 overflow-auto rounded-lg border border-line bg-surface"
      >
        {tree === null ? (
          <div className="flex flex-col gap-2 p-3">
            <p className="tabular flex items-center gap-2 text-[13px] text-muted" role="status">
              <Loader2 size={14} aria-hidden className="animate-spin" />
              {total > 0
                ? `Lecture du catalogue… ${formatCount(loaded)} / ${formatCount(total)}`
                : 'Lecture du catalogue…'}
            </p>
            {[0, 1, 2, 3].map((row) => (
              <Skeleton key={row} className="h-6" />
            ))}
          </div>
        ) : rows.length === 0 ? (
          <p className="flex h-full min-h-[140px] items-center justify-center p-6 text-center text-muted">
            Aucun fichier ne correspond à ce filtre.
          </p>
        ) : (
          <table
            role="grid"
            aria-label="Contenu de la version"
            aria-rowcount={rows.length + 1}
            aria-multiselectable
            className="w-full table-fixed border-separate border-spacing-0 text-[13px]"
          >
            <thead>
              <tr aria-rowindex={1}>
                <th
                  scope="col"
                  className="sticky top-0 z-10 h-8 w-8 border-b border-line bg-sunken px-2"
                >
                  <CheckBox
                    state={shownState}
                    label="Tout sélectionner"
                    onToggle={() => onSelectionChange(selection.set(rows, shownState !== 'all'))}
                  />
                </th>
                {[
                  ['Fichier', ''],
                  ['Taille', 'w-[88px] text-right'],
                  ['Modifié', 'w-[96px]'],
                  ['État', 'w-[140px]'],
                ].map(([header, width]) => (
                  <th
                    key={header}
                    scope="col"
                    className={cn(
                      'sticky top-0 z-10 h-8 border-b border-line bg-sunken px-2 text-left text-xs font-medium text-muted',
                      width,
                    )}
                  >
                    {header}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {padTop > 0 ? (
                <tr aria-hidden>
                  <td colSpan={5} style={{ height: padTop }} />
                </tr>
              ) : null}
              {items.map((item) => {
                const row = rows[item.index]!;
                const state = selection.rowState(row);
                const key = rowKey(tree, row);
                return (
                  <tr
                    key={key}
                    data-index={item.index}
                    aria-rowindex={item.index + 2}
                    aria-selected={state === 'all'}
                    tabIndex={item.index === Math.min(focusIndex, rows.length - 1) ? 0 : -1}
                    style={{ height: ROW_HEIGHT }}
                    onClick={(event) => {
                      if (row.kind === 'folder') open(row.folder.path);
                      else toggle(item.index, event.shiftKey);
                    }}
                    onKeyDown={(event) => onRowKeyDown(event, item.index)}
                    className={cn(
                      'cursor-default outline-none focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-focus [&>td]:border-b [&>td]:border-line',
                      state === 'all' ? 'bg-accent-soft' : 'hover:bg-ink/[0.03]',
                    )}
                  >
                    <td className="px-2">
                      <CheckBox
                        state={state}
                        label={`Sélectionner ${key}`}
                        onToggle={(shift) => toggle(item.index, shift)}
                      />
                    </td>
                    {row.kind === 'folder' ? (
                      <FolderCells tree={tree} row={row} />
                    ) : (
                      <FileCells file={tree.files[row.index]!} showFolder={searching} />
                    )}
                  </tr>
                );
              })}
              {padBottom > 0 ? (
                <tr aria-hidden>
                  <td colSpan={5} style={{ height: padBottom }} />
                </tr>
              ) : null}
            </tbody>
          </table>
        )}
      </div>
    </>
  );
}
