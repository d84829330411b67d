import { ArrowDown, ArrowUp, ArrowUpDown } from 'lucide-react';
import {
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from 'react';
import { cn } from './cn';

export type SortValue = string | number | null;
export type SortDirection = 'asc' | 'desc';
export type RowKey = string | number;

export interface Column<T> {
  id: string;
  header: string;
  cell(row: T): ReactNode;
  // Sortable when given; null sorts after every known value in both directions.
  sortValue?(row: T): SortValue;
  className?: string;
}

const collator = new Intl.Collator('fr', { sensitivity: 'base', numeric: true });

const ACTION_TARGETS = '[data-row-actions] button, [data-row-actions] a';

export function compareSortValues(a: SortValue, b: SortValue, direction: SortDirection): number {
  if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
  const order =
    typeof a === 'string' || typeof b === 'string' ? collator.compare(String(a), String(b)) : a - b;
  return direction === 'asc' ? order : -order;
}

export function sortRows<T>(
  rows: T[],
  value: ((row: T) => SortValue) | undefined,
  direction: SortDirection,
): T[] {
  if (!value) return rows;
  return rows
    .map((row, index) => ({ row, index, key: value(row) }))
    .sort((a, b) => compareSortValues(a.key, b.key, direction) || a.index - b.index)
    .map((entry) => entry.row);
}

// A list of records as a table: sortable columns, rows selected by click (Ctrl for several, Shift
// for a range) or by the arrow keys, opened by double-click or Enter, a Delete key handler, and
// an optional menu at the end of each row. The parent owns the selection.
//
// The body is one tab stop, whatever its length: Tab reaches the current row and then leaves the
// table. The arrow keys move between rows; Right Arrow goes to the row's actions and Left Arrow
// (or Escape) back to the row.
export function DataTable<T>({
  label,
  rows,
  columns,
  rowKey,
  selected,
  onSelectedChange,
  onOpen,
  onDeleteKey,
  rowMenu,
  menuHeader = 'Actions',
  initialSort,
  className,
}: {
  label: string;
  rows: T[];
  columns: Column<T>[];
  rowKey(row: T): RowKey;
  selected: RowKey[];
  onSelectedChange(keys: RowKey[]): void;
  onOpen?(row: T): void;
  onDeleteKey?(rows: T[]): void;
  rowMenu?(row: T): ReactNode;
  menuHeader?: string;
  initialSort?: { column: string; direction: SortDirection };
  className?: string;
}) {
  const [sort, setSort] = useState(initialSort ?? null);
  const anchor = useRef<RowKey | null>(null);
  const body = useRef<HTMLTableSectionElement>(null);

  const sorted = useMemo(() => {
    const column = columns.find((candidate) => candidate.id === sort?.column);
    return sortRows(rows, column?.sortValue, sort?.direction ?? 'asc');
  }, [rows, columns, sort]);

  const keys = sorted.map(rowKey);
  const focusKey = keys.find((key) => selected.includes(key)) ?? keys[0];

  function toggleSort(column: Column<T>) {
    setSort((current) =>
      current?.column === column.id
        ? { column: column.id, direction: current.direction === 'asc' ? 'desc' : 'asc' }
        : { column: column.id, direction: 'asc' },
    );
  }

  // The row menus are reached with the arrow keys, never with Tab.
  useLayoutEffect(() => {
    body.current
      ?.querySelectorAll<HTMLElement>(ACTION_TARGETS)
      .forEach((element) => (element.tabIndex = -1));
  });

  function focusRow(index: number) {
    const row = body.current?.querySelectorAll<HTMLTableRowElement>('tr[data-row]')[index];
    row?.focus();
  }

  function selectAt(
    index: number,
    event: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean },
  ) {
    const key = keys[index];
    if (key === undefined) return;
    if (event.shiftKey && anchor.current !== null && keys.includes(anchor.current)) {
      const from = keys.indexOf(anchor.current);
      onSelectedChange(keys.slice(Math.min(from, index), Math.max(from, index) + 1));
      return;
    }
    anchor.current = key;
    if (event.ctrlKey || event.metaKey) {
      onSelectedChange(
        selected.includes(key) ? selected.filter((other) => other !== key) : [...selected, key],
      );
    } else {
      onSelectedChange([key]);
    }
  }

  function onRowKeyDown(event: KeyboardEvent<HTMLTableRowElement>, index: number, row: T) {
    if (event.target !== event.currentTarget) return;
    const last = keys.length - 1;
    const move = (to: number) => {
      event.preventDefault();
      selectAt(to, { ctrlKey: false, metaKey: false, shiftKey: event.shiftKey });
      focusRow(to);
    };
    if (event.key === 'ArrowDown') move(Math.min(last, index + 1));
    else if (event.key === 'ArrowUp') move(Math.max(0, index - 1));
    else if (event.key === 'Home') move(0);
    else if (event.key === 'End') move(last);
    else if (event.key === 'ArrowRight') {
      const action = event.currentTarget.querySelector<HTMLElement>(ACTION_TARGETS);
      if (action) {
        event.preventDefault();
        action.focus();
      }
    } else if (event.key === 'Enter' && onOpen) {
      event.preventDefault();
      onOpen(row);
    } else if (event.key === 'Delete' && onDeleteKey) {
      event.preventDefault();
      const chosen = sorted.filter((candidate) => selected.includes(rowKey(candidate)));
      onDeleteKey(chosen.length > 0 ? chosen : [row]);
    } else if (event.key === ' ') {
      event.preventDefault();
      selectAt(index, { ctrlKey: true, metaKey: false, shiftKey: false });
    }
  }

  function onActionKeyDown(event: KeyboardEvent<HTMLTableCellElement>) {
    // Keys pressed in an open menu reach here through its portal: they are the menu's.
    if (!event.currentTarget.contains(event.target as Node)) return;
    if (event.key !== 'ArrowLeft' && event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    event.currentTarget.closest<HTMLElement>('tr[data-row]')?.focus();
  }

  function onRowClick(event: MouseEvent<HTMLTableRowElement>, index: number) {
    if ((event.target as HTMLElement).closest('button, a, [role="menu"]')) return;
    selectAt(index, event);
  }

  return (
    <table
      role="grid"
      aria-label={label}
      aria-multiselectable
      className={cn('w-full table-fixed border-separate border-spacing-0 text-[13px]', className)}
    >
      <thead>
        <tr>
          {columns.map((column) => {
            const direction = sort?.column === column.id ? sort.direction : null;
            const Icon =
              direction === 'asc' ? ArrowUp : direction === 'desc' ? ArrowDown : ArrowUpDown;
            return (
              <th
                key={column.id}
                scope="col"
                aria-sort={
                  direction === 'asc'
                    ? 'ascending'
                    : direction === 'desc'
                      ? 'descending'
                      : undefined
                }
                className={cn(
                  'sticky top-0 z-10 border-b border-line bg-sunken px-2 py-0 text-left text-xs font-medium text-muted',
                  column.className,
                )}
              >
                {column.sortValue ? (
                  <button
                    type="button"
                    onClick={() => toggleSort(column)}
                    className="group -mx-1 inline-flex h-8 max-w-full items-center gap-1 rounded px-1 hover:text-ink"
                  >
                    <span className="truncate">{column.header}</span>
                    <Icon
                      size={12}
                      aria-hidden
                      className={cn(
                        'shrink-0',
                        !direction &&
                          'hidden opacity-50 group-hover:block group-focus-visible:block',
                      )}
                    />
                  </button>
                ) : (
                  <span className="inline-flex h-8 items-center">{column.header}</span>
                )}
              </th>
            );
          })}
          {rowMenu ? (
            <th scope="col" className="sticky top-0 z-10 w-11 border-b border-line bg-sunken">
              <span className="sr-only">{menuHeader}</span>
            </th>
          ) : null}
        </tr>
      </thead>
      <tbody ref={body}>
        {sorted.map((row, index) => {
          const key = rowKey(row);
          const isSelected = selected.includes(key);
          return (
            <tr
              key={key}
              data-row
              tabIndex={key === focusKey ? 0 : -1}
              aria-selected={isSelected}
              onClick={(event) => onRowClick(event, index)}
              onDoubleClick={(event) => {
                if ((event.target as HTMLElement).closest('button, a')) return;
                onOpen?.(row);
              }}
              onKeyDown={(event) => onRowKeyDown(event, index, row)}
              className={cn(
                'cursor-default outline-none focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-focus',
                isSelected ? 'bg-accent-soft' : 'hover:bg-ink/[0.03]',
              )}
            >
              {columns.map((column) => (
                <td
                  key={column.id}
                  className={cn('h-10 border-b border-line px-2 align-middle', column.className)}
                >
                  {column.cell(row)}
                </td>
              ))}
              {rowMenu ? (
                <td
                  data-row-actions
                  onKeyDown={onActionKeyDown}
                  className="h-10 border-b border-line pr-2 text-right align-middle"
                >
                  {rowMenu(row)}
                </td>
              ) : null}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
