import type { BackupJobView, DashboardOverview, WatchStatus } from '@/lib/types';

// The job the dashboard puts forward: the first that needs attention, else the first whose
// watch reports changed files, else the first job.
export function priorityJob(
  jobs: BackupJobView[],
  overview: DashboardOverview | null,
  watch: Record<number, WatchStatus>,
): BackupJobView | null {
  for (const item of overview?.attention ?? []) {
    const job = jobs.find((candidate) => candidate.id === item.job_id);
    if (job) return job;
  }
  const pending = jobs.find((job) => (watch[job.id]?.pending_files ?? 0) > 0);
  return pending ?? jobs[0] ?? null;
}
