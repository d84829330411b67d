// What the dashboard alone reads; the figures it shares with the frame are in lib/queries.ts.
import { useQuery } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { queryKeys } from '@/lib/queries';

export const CHART_DAYS = 14;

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
