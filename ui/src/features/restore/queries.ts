// What the restore screen reads. The versions change when a run ends (the cache marks them stale
// then) and when a restore is made here (restoreMade); the screen reads them again at each visit.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { api } from '@/lib/api';
import { invalidate, queryKeys } from '@/lib/queries';
import type { RestorePoint, RestoreRun } from '@/lib/types';
import { useFailureToast } from '@/stores/messages';
import { buildCatalogTree, type CatalogTree } from './catalog-tree';

// The catalogue is read whole, in pages, so that the folder tree and the selection of a folder
// cover every entry of the point.
export const CATALOG_PAGE = 5000;
const POINT_PAGE = 500;
const RECENT_RESTORES = 10;
const NO_RUNS: RestoreRun[] = [];

async function everyPage<T>(
  page: (offset: number) => Promise<T[]>,
  size: number,
  onPage?: (rows: number) => void,
) {
  const rows: T[] = [];
  for (;;) {
    const next = await page(rows.length);
    rows.push(...next);
    onPage?.(rows.length);
    if (next.length < size) return rows;
  }
}

// The newest points of all tasks tell which tasks can be restored and which to open first.
export function useNewestPoints(): { points: RestorePoint[] | null; runs: RestoreRun[] } {
  const query = useQuery({
    queryKey: [...queryKeys.restorePoints, 'newest'],
    queryFn: async () => {
      const [points, runs] = await Promise.all([
        api.listRestorePoints(null),
        api.listRestoreRuns(RECENT_RESTORES),
      ]);
      return { points, runs };
    },
    staleTime: 0,
  });
  useFailureToast('Versions illisibles', query.error, query.errorUpdatedAt);
  return {
    points: query.data?.points ?? (query.isError ? [] : null),
    runs: query.data?.runs ?? NO_RUNS,
  };
}

// Every point of one task, newest first.
export function useTaskPoints(jobId: number | null): RestorePoint[] | null {
  const query = useQuery({
    queryKey: [...queryKeys.restorePoints, 'task', jobId],
    queryFn: () =>
      everyPage((offset) => api.listRestorePoints(jobId, POINT_PAGE, offset), POINT_PAGE),
    enabled: jobId !== null,
    staleTime: 0,
  });
  useFailureToast('Versions illisibles', query.error, query.errorUpdatedAt);
  if (jobId === null) return null;
  return query.data ?? (query.isError ? [] : null);
}

const EMPTY_TREE = buildCatalogTree([]);

// The whole catalogue of one point, with the count of entries read so far.
export function useCatalog(runId: number): { tree: CatalogTree | null; loaded: number } {
  const [loaded, setLoaded] = useState(0);
  const query = useQuery({
    queryKey: [...queryKeys.catalog, runId],
    queryFn: async () => {
      setLoaded(0);
      const files = await everyPage(
        (offset) => api.listRestoreFiles(runId, undefined, CATALOG_PAGE, offset),
        CATALOG_PAGE,
        setLoaded,
      );
      return buildCatalogTree(files);
    },
  });
  useFailureToast('Contenu illisible', query.error, query.errorUpdatedAt);
  return { tree: query.data ?? (query.isError ? EMPTY_TREE : null), loaded };
}

// A restore made from `runId`: the versions with the recent restores, and that catalogue.
export function restoreMade(runId: number) {
  return invalidate(queryKeys.restorePoints, [...queryKeys.catalog, runId]);
}
