import { AlertTriangle, BarChart3 } from 'lucide-react';
import { lazy, Suspense } from 'react';
import { Card, CardHeader } from '@/components/ui/card';
import { Skeleton } from '@/components/ui/skeleton';
import { byteAxis } from '@/lib/formats';
import { CHART_DAYS, localDay, useActivitySeries, type ActivityPoint as Point } from './queries';

const ActivityBars = lazy(() =>
  import('./ActivityBars').then((module) => ({ default: module.ActivityBars })),
);

const dayLabel = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short' });

export function ActivityChart() {
  const { series, error } = useActivitySeries();
  const points: Point[] = (series ?? []).map((day) => ({
    ...day,
    label: dayLabel.format(localDay(day.day)),
    failed: day.failures > 0,
    succeeded_bytes: Math.max(day.bytes_copied - day.failed_bytes_copied, 0),
    failed_bytes: day.failures > 0 || day.failed_bytes_copied > 0 ? day.failed_bytes_copied : null,
  }));
  const empty = series !== null && points.every((p) => p.runs === 0 && p.bytes_copied === 0);
  const anyFailure = points.some((p) => p.failed);
  const anyFailedVolume = points.some((p) => p.failed_bytes_copied > 0);
  const axis = byteAxis(Math.max(0, ...points.map((p) => p.bytes_copied)));

  return (
    <Card>
      <CardHeader
        title={`Volume copié, ${CHART_DAYS} derniers jours`}
        description="Ce qui a réellement été écrit sur vos supports, jour par jour. Une barre basse après une barre haute est normale : seules les modifications sont copiées."
      />
      <div className="px-4 pb-4 pt-3">
        {error && series === null ? (
          <p className="selectable flex items-center gap-2 text-[13px] text-danger-ink">
            <AlertTriangle size={14} aria-hidden />
            {error}
          </p>
        ) : series === null ? (
          <Skeleton className="h-[180px] w-full" />
        ) : empty ? (
          <div className="flex h-[180px] flex-col items-center justify-center gap-1.5 text-center">
            <BarChart3 size={24} aria-hidden className="text-muted" />
            <p className="font-medium">Aucune sauvegarde sur la période</p>
            <p className="text-[13px] text-muted">
              Le graphique se remplira dès la première exécution, réussie ou non.
            </p>
          </div>
        ) : (
          <>
            <div
              className="h-[180px]"
              role="img"
              aria-label={`Volume copié, ${CHART_DAYS} derniers jours`}
            >
              <Suspense fallback={<Skeleton className="h-full w-full" />}>
                <ActivityBars points={points} axis={axis} />
              </Suspense>
            </div>
            <ul
              className="mt-3 flex flex-wrap gap-x-4 gap-y-1 text-xs text-muted"
              aria-label="Légende"
            >
              <li className="flex items-center gap-1.5">
                <span aria-hidden className="h-2.5 w-2.5 rounded-sm bg-accent" />
                Volume copié
              </li>
              {anyFailedVolume ? (
                <li className="flex items-center gap-1.5">
                  <span aria-hidden className="h-2.5 w-2.5 rounded-sm bg-danger" />
                  Copié par des exécutions échouées
                </li>
              ) : null}
              {anyFailure ? (
                <li className="flex items-center gap-1.5">
                  <AlertTriangle size={11} aria-hidden className="text-danger" />
                  Jour comportant au moins un échec
                </li>
              ) : null}
            </ul>
          </>
        )}
      </div>
    </Card>
  );
}
