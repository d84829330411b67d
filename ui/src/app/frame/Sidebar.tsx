import { Link, useRouterState } from '@tanstack/react-router';
import { CountBadge } from '@/components/ui/badge';
import { cn } from '@/components/ui/cn';
import { ProgressBar } from '@/components/ui/progress';
import { Tooltip } from '@/components/ui/tooltip';
import { formatBytes, formatCount, formatPercent } from '@/lib/formats';
import { useJobs, useOverview } from '@/lib/queries';
import { useSettings } from '@/stores/settings';
import { sidebarShown, useUi } from '@/stores/ui';
import { NAV_GROUPS, isActive } from '../navigation';
import { Logo } from '@/components/ui/logo';

function StorageWidget() {
  const storage = useOverview()?.storage;
  if (!storage || storage.total_bytes <= 0) return null;
  const almostFull = storage.used_percent >= 90;
  return (
    <Link
      to="/destinations"
      className="mx-1 mt-3 block rounded-lg border border-line bg-surface px-2.5 py-2 hover:bg-raised"
    >
      <div className="flex items-baseline justify-between gap-2 text-[13px]">
        <span className="truncate font-medium">Espace de sauvegarde</span>
        <span className="tabular shrink-0 whitespace-nowrap text-xs text-muted">
          {formatPercent(storage.used_percent)}
        </span>
      </div>
      <ProgressBar
        className="mt-1.5"
        value={storage.used_percent}
        tone={almostFull ? 'danger' : 'accent'}
        label="Espace de sauvegarde"
      />
      <p className="tabular mt-1.5 text-xs text-muted">
        {formatBytes(storage.available_bytes)} libres sur {formatBytes(storage.total_bytes)}
      </p>
      {almostFull ? (
        <p className="mt-1 text-xs font-medium text-danger-ink">Support presque plein</p>
      ) : null}
      {storage.destinations_offline > 0 ? (
        <p className="mt-1 text-xs font-medium text-danger-ink">
          {formatCount(storage.destinations_offline)} support(s) hors ligne
        </p>
      ) : null}
    </Link>
  );
}

export function Sidebar() {
  const open = useUi(sidebarShown);
  const path = useRouterState({ select: (state) => state.location.pathname });
  const overview = useOverview();
  const { jobs } = useJobs();
  const info = useSettings((state) => state.info);

  return (
    <aside
      aria-label="Barre latérale"
      className={cn(
        'flex shrink-0 flex-col border-r border-line bg-sunken transition-[width] duration-150',
        open ? 'w-[232px]' : 'w-[56px]',
      )}
    >
      <div className={cn('flex items-center gap-2.5 py-3', open ? 'px-4' : 'justify-center')}>
        <Logo size={28} />
        {open ? (
          <div className="min-w-0 leading-tight">
            <p className="text-[13px] font-bold tracking-wide">KESTO BACKUP</p>
            <p className="text-xs text-muted">Sauvegarde locale</p>
          </div>
        ) : null}
      </div>
      <div className="flex min-h-0 flex-1 flex-col overflow-y-auto px-2 pb-2">
        <nav aria-label="Navigation">
          {NAV_GROUPS.map((group) => (
            <div key={group.label} className="mt-2 first:mt-0">
              {open ? (
                <p className="px-2 pb-1 text-[11px] font-semibold uppercase tracking-wider text-muted">
                  {group.label}
                </p>
              ) : (
                <div className="mx-2 mb-1 h-px bg-line" aria-hidden />
              )}
              <ul className="flex flex-col gap-0.5">
                {group.entries.map((entry) => {
                  const active = isActive(path, entry.to);
                  const count = entry.badge?.({ overview, jobs }) ?? 0;
                  const Icon = entry.icon;
                  const link = (
                    <Link
                      to={entry.to}
                      aria-current={active ? 'page' : undefined}
                      aria-label={open ? undefined : entry.label}
                      className={cn(
                        'relative flex h-8 items-center gap-2.5 rounded-md px-2 text-[13px]',
                        active
                          ? 'bg-accent-soft font-medium text-accent-ink'
                          : 'text-ink hover:bg-ink/5',
                        open ? '' : 'justify-center',
                      )}
                    >
                      <Icon size={16} aria-hidden className="shrink-0" />
                      {open ? <span className="truncate">{entry.label}</span> : null}
                      {open ? (
                        <CountBadge
                          value={count}
                          label={`${entry.label} : ${formatCount(count)}`}
                        />
                      ) : count > 0 ? (
                        <span
                          aria-hidden
                          className="absolute right-1 top-1 h-2 w-2 rounded-full bg-accent"
                        />
                      ) : null}
                    </Link>
                  );
                  return (
                    <li key={entry.to}>
                      {open ? link : <Tooltip content={entry.label}>{link}</Tooltip>}
                    </li>
                  );
                })}
              </ul>
            </div>
          ))}
        </nav>
        <div className="mt-auto">
          {open ? <StorageWidget /> : null}
          {open && info ? (
            <p className="tabular truncate px-2 pt-2 text-[11px] text-muted">
              Version {info.version} · {info.platform}
            </p>
          ) : null}
        </div>
      </div>
    </aside>
  );
}
