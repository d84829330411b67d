import { Link, useNavigate } from '@tanstack/react-router';
import { AlertTriangle, CheckCircle2, Plus } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardHeader } from '@/components/ui/card';
import { cn } from '@/components/ui/cn';
import { HEALTH, HealthBadge } from '@/components/ui/health';
import { PageHeader } from '@/components/ui/page-header';
import { Skeleton } from '@/components/ui/skeleton';
import { firstWord, formatBytes, formatCount, formatRelative } from '@/lib/formats';
import {
  useJobs,
  useLatestRun,
  useOverview,
  useOverviewReady,
  useRecentLogs,
  useWatch,
} from '@/lib/queries';
import type { BackupJobView, LogLevel } from '@/lib/types';
import { useAccounts } from '@/stores/account';
import { isJobRunning, useBackups, useRunningJobs } from '@/stores/backup';
import { useRights } from '@/stores/rights';
import { askTaskFor } from '@/stores/ui';
import { ActivityChart } from './ActivityChart';
import { FirstJobPage } from './FirstJobPage';
import { LastRunCard, PriorityCard } from './JobCards';
import { priorityJob } from './priority';

function Figure({
  label,
  value,
  note,
  to,
  alert,
}: {
  label: string;
  value: string;
  note: string;
  to?: string;
  alert?: boolean;
}) {
  const body = (
    <>
      <p className="truncate text-[13px] text-muted">{label}</p>
      <p className={cn('tabular mt-1 text-2xl font-semibold', alert && 'text-danger-ink')}>
        {value}
      </p>
      <p className="mt-0.5 text-xs text-muted">{note}</p>
    </>
  );
  const box = 'block min-w-0 rounded-lg border border-line bg-surface p-4 shadow-sm';
  return to ? (
    <Link to={to} className={cn(box, 'hover:bg-raised')}>
      {body}
    </Link>
  ) : (
    <div className={box}>{body}</div>
  );
}

function Figures() {
  const overview = useOverview();
  const o = {
    jobs: overview?.jobs_total ?? 0,
    enabled: overview?.jobs_enabled ?? 0,
    watching: overview?.jobs_watching ?? 0,
    bytes: overview?.bytes_copied_7d ?? 0,
    runs: overview?.runs_7d ?? 0,
    pending: overview?.pending_files ?? 0,
    failures: overview?.failures_7d ?? 0,
  };
  return (
    <section
      aria-label="Chiffres clés"
      className="grid gap-3 [grid-template-columns:repeat(auto-fit,minmax(150px,1fr))]"
    >
      <Figure
        label="Tâches"
        value={formatCount(o.jobs)}
        note={`${formatCount(o.enabled)} active(s) · ${formatCount(o.watching)} surveillée(s)`}
        to="/taches"
      />
      <Figure
        label="Copié sur 7 jours"
        value={formatBytes(o.bytes)}
        note={`${formatCount(o.runs)} exécution(s)`}
      />
      <Figure
        label="Fichiers en attente"
        value={formatCount(o.pending)}
        note={o.pending > 0 ? 'Modifiés depuis la dernière sauvegarde' : 'Tout est à jour'}
      />
      <Figure
        label="Échecs sur 7 jours"
        value={formatCount(o.failures)}
        note={o.failures > 0 ? 'Détail dans le journal' : 'Aucun incident'}
        to="/journal"
        alert={o.failures > 0}
      />
    </section>
  );
}

function AttentionCard() {
  const overview = useOverview();
  const attention = overview?.attention ?? [];
  const navigate = useNavigate();
  if (attention.length === 0) {
    return (
      <Card className="flex items-center gap-3 px-4 py-3">
        <CheckCircle2 size={18} aria-hidden className="shrink-0 text-success" />
        <p className="text-[13px]">
          Toutes vos tâches sont à jour et leurs dossiers sont accessibles.
        </p>
      </Card>
    );
  }
  return (
    <Card>
      <CardHeader
        title={
          <span className="flex items-center gap-2">
            <AlertTriangle size={16} aria-hidden className="text-danger-ink" />
            {`${formatCount(attention.length)} tâche(s) à vérifier`}
          </span>
        }
        description="Ces tâches ne protègent pas vos fichiers en ce moment."
      />
      <ul className="mt-3 divide-y divide-line border-t border-line">
        {attention.slice(0, 4).map((item) => {
          const Icon = HEALTH[item.state].icon;
          return (
            <li key={item.job_id} className="flex items-center gap-3 px-4 py-2.5">
              <Icon size={16} aria-hidden className="shrink-0 text-muted" />
              <div className="min-w-0 flex-1">
                <p className="truncate font-medium">{item.job_name}</p>
                <p className="selectable truncate text-xs text-muted" title={item.message}>
                  {item.message}
                </p>
              </div>
              <HealthBadge state={item.state} />
              {item.state === 'mass_overwrite' ? (
                // What was there before is in the earlier versions: the way back is the restore.
                <Button
                  size="sm"
                  aria-label={`Restaurer ${item.job_name}`}
                  onClick={() => {
                    askTaskFor('restore', item.job_id);
                    void navigate({ to: '/restauration' });
                  }}
                >
                  Restaurer
                </Button>
              ) : (
                <Button
                  size="sm"
                  aria-label={`Ouvrir ${item.job_name}`}
                  onClick={() =>
                    void navigate({
                      to: '/taches/$taskId/modifier',
                      params: { taskId: item.job_id },
                    })
                  }
                >
                  Ouvrir
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}

function JobState({ job }: { job: BackupJobView }) {
  const running = useBackups((state) => isJobRunning(state, job));
  const pending = useWatch()[job.id]?.pending_files ?? 0;
  const run = useLatestRun(job.id);
  if (running) return <Badge tone="accent">En cours</Badge>;
  if (!job.is_enabled) return <Badge tone="neutral">Désactivée</Badge>;
  if (pending > 0) return <Badge tone="warning">{formatCount(pending)} en attente</Badge>;
  if (run?.status === 'failed') return <Badge tone="danger">Échec</Badge>;
  const when = run?.summary.finished_at ?? run?.summary.started_at;
  return (
    <span className="tabular text-xs text-muted">{when ? formatRelative(when) : 'Jamais'}</span>
  );
}

function SectionLink({ to, children }: { to: string; children: ReactNode }) {
  return (
    <Link to={to} className="shrink-0 text-[13px] font-medium text-accent-ink hover:underline">
      {children}
    </Link>
  );
}

function YourJobs() {
  const jobs = useJobs().jobs.slice(0, 5);
  return (
    <Card>
      <CardHeader
        title="Vos tâches"
        description="Les plus récemment créées en premier."
        action={<SectionLink to="/taches">Tout voir</SectionLink>}
      />
      <ul className="mt-3 divide-y divide-line border-t border-line">
        {jobs.map((job) => (
          <li key={job.id}>
            <Link
              to="/taches/$taskId/modifier"
              params={{ taskId: job.id }}
              className="flex items-center gap-3 px-4 py-2.5 hover:bg-sunken"
            >
              <span className="min-w-0 flex-1 truncate font-medium">{job.name}</span>
              <JobState job={job} />
            </Link>
          </li>
        ))}
      </ul>
    </Card>
  );
}

const LEVEL_DOTS: Record<LogLevel, string> = {
  info: 'bg-accent',
  success: 'bg-success',
  warning: 'bg-warning',
  error: 'bg-danger',
};

function RecentActivity() {
  const logs = useRecentLogs().slice(0, 6);
  const { jobs } = useJobs();
  const taskOf = (jobId: number | null) =>
    jobId === null
      ? 'Application'
      : (jobs.find((job) => job.id === jobId)?.name ?? `Tâche #${jobId}`);
  return (
    <Card>
      <CardHeader
        title="Activité récente"
        description="Derniers évènements enregistrés."
        action={<SectionLink to="/journal">Journal</SectionLink>}
      />
      {logs.length === 0 ? (
        <p className="px-4 pb-4 pt-3 text-[13px] text-muted">Aucun évènement pour le moment.</p>
      ) : (
        <ul className="mt-3 divide-y divide-line border-t border-line">
          {logs.map((entry) => (
            <li key={entry.id} className="flex items-start gap-3 px-4 py-2.5">
              <span
                aria-hidden
                className={cn(
                  'mt-1.5 h-2 w-2 shrink-0 rounded-full',
                  LEVEL_DOTS[entry.level] ?? 'bg-muted',
                )}
              />
              <p className="selectable min-w-0 flex-1 text-[13px] [overflow-wrap:anywhere]">
                <span className="font-medium">{taskOf(entry.job_id)}</span>
                <span className="text-muted"> · </span>
                {entry.message}
              </p>
              <span className="tabular shrink-0 text-xs text-muted">
                {formatRelative(entry.created_at)}
              </span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function Placeholders() {
  return (
    <div
      className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6"
      aria-busy="true"
      aria-label="Chargement"
    >
      <Skeleton className="h-8 w-64" />
      <div className="grid gap-3 [grid-template-columns:repeat(auto-fit,minmax(150px,1fr))]">
        {[0, 1, 2, 3].map((index) => (
          <Skeleton key={index} className="h-[92px]" />
        ))}
      </div>
      <Skeleton className="h-12" />
      <Skeleton className="h-[260px]" />
    </div>
  );
}

export function DashboardScreen() {
  const ready = useOverviewReady();
  const { jobs } = useJobs();
  const overview = useOverview();
  const watch = useWatch();
  // While a job runs, the last-run card follows it rather than the job the priority card names.
  const runningJob = useRunningJobs()[0] ?? null;
  const user = useAccounts((state) => state.currentUser);
  const rights = useRights();
  const navigate = useNavigate();

  if (!ready) return <Placeholders />;
  if (jobs.length === 0) return <FirstJobPage />;

  const name = user ? firstWord(user.display_name) : '';
  const job = priorityJob(jobs, overview, watch);

  return (
    <div className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader
        title={name ? `Bonjour ${name}` : 'Tableau de bord'}
        description="État de vos sauvegardes, mesuré à l'instant."
        actions={
          rights.operate ? (
            <Button variant="primary" onClick={() => void navigate({ to: '/taches/nouvelle' })}>
              <Plus size={15} aria-hidden />
              Nouvelle tâche
            </Button>
          ) : null
        }
      />
      <Figures />
      <AttentionCard />
      <ActivityChart />
      {job ? (
        <div className="grid gap-4 [grid-template-columns:repeat(auto-fit,minmax(300px,1fr))]">
          <PriorityCard
            job={job}
            attention={overview?.attention.find((item) => item.job_id === job.id)?.state}
          />
          <LastRunCard job={runningJob ?? job} />
        </div>
      ) : null}
      <div className="grid gap-4 [grid-template-columns:repeat(auto-fit,minmax(300px,1fr))]">
        <YourJobs />
        <RecentActivity />
      </div>
    </div>
  );
}
