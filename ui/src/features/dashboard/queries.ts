// What the dashboard alone reads; the figures it shares with the frame are in lib/queries.ts.
import { useQuery } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { queryKeys } from '@/lib/queries';
import type { DayTotal } from '@/lib/types';

export const CHART_DAYS = 14;

// One day of the activity chart.
export interface ActivityPoint extends DayTotal {
  label: string;
  failed: boolean;
  succeeded_bytes: number; // what the runs that did not fail copied
  failed_bytes: number | null; // what failed runs copied; null (no bar) on a day without failure
}

// A "YYYY-MM-DD" day of the back end, as a local date.
export function localDay(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y ?? 1970, (m ?? 1) - 1, d ?? 1);
}

// The copied volume by day: read again after each run (the key is marked stale by its end).
export function useActivitySeries() {
  const query = useQuery({
    queryKey: [...queryKeys.activity, CHART_DAYS],
    queryFn: () => api.activitySeries(CHART_DAYS),
  });
  return {
    series: query.data ?? null,
    error: query.error ? toCommandError(query.error).message : null,
  };
}
