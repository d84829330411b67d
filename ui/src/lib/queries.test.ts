import { QueryObserver } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '@/test/fake-bridge';
import { job, overview } from '@/test/fixtures';
import {
  SAFETY_REFETCH_MS,
  jobsQuery,
  latestRunQuery,
  overviewQuery,
  queryClient,
  recentLogsQuery,
  watchQuery,
} from './queries';

beforeEach(() => {
  queryClient.clear();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('an idle window', () => {
  it('reads again only what no event tells of, and only at the slow pace', async () => {
    const fake = installFakeBridge({
      list_backup_jobs: () => [job(), job({ id: 2, name: 'Photos' })],
      watch_status_all: () => [],
      dashboard_overview: () => overview(),
      recent_logs: () => [],
      latest_run_for_job: () => null,
    });
    const shown = [
      new QueryObserver(queryClient, jobsQuery),
      new QueryObserver(queryClient, watchQuery),
      new QueryObserver(queryClient, overviewQuery),
      new QueryObserver(queryClient, recentLogsQuery),
      new QueryObserver(queryClient, latestRunQuery(1)),
      new QueryObserver(queryClient, latestRunQuery(2)),
    ].map((observer) => observer.subscribe(() => undefined));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls).toHaveLength(6);

    fake.calls.length = 0;
    await vi.advanceTimersByTimeAsync(SAFETY_REFETCH_MS - 1000);
    expect(fake.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.calls.map((call) => call.command).sort()).toEqual([
      'dashboard_overview',
      'list_backup_jobs',
    ]);
    shown.forEach((stop) => stop());
  });
});
