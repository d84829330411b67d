import { AlertTriangle, BarChart3 } from 'lucide-react';
import {
  Bar,
  BarChart,
  CartesianGrid,
  Cell,
  ResponsiveContainer,
  Tooltip,
  XAxis,
  YAxis,
} from 'recharts';
import { Card, CardHeader } from '@/components/ui/card';
import { Skeleton } from '@/components/ui/skeleton';
import { byteAxis, formatBytes, formatCount } from '@/lib/formats';
import type { DayTotal } from '@/lib/types';
import { CHART_DAYS, useActivitySeries } from './queries';

const dayLabel = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short' });
const dayTitle = new Intl.DateTimeFormat('fr-FR', {
  weekday: 'long',
  day: 'numeric',
  month: 'long',
});

function localDay(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y ?? 1970, (m ?? 1) - 1, d ?? 1);
}

interface Point extends DayTotal {
  label: string;
  failed: boolean;
  succeeded_bytes: number; // what the runs that did not fail copied
  failed_bytes: number | null; // what failed runs copied; null (no bar) on a day without failure
}

function ChartTooltip({ active, payload }: { active?: boolean; payload?: { payload: Point }[] }) {
  const point = payload?.[0]?.payload;
  if (!active || !point) return null;
  return (
    <div className="rounded-md border border-line bg-raised px-3 py-2 text-xs shadow-md">
      <p className="font-semibold first-letter:uppercase">{dayTitle.format(localDay(point.day))}</p>
      <p className="tabular">{formatBytes(point.bytes_copied)}</p>
      {point.failed_bytes_copied > 0 ? (
        <p className="tabular text-muted">
          dont {formatBytes(point.failed_bytes_copied)} par des exécutions échouées
        </p>
      ) : null}
      <p className="tabular text-muted">{formatCount(point.runs)} exécution(s)</p>
      {point.failures > 0 ? (
        <p className="tabular font-medium text-danger-ink">
          {formatCount(point.failures)} échec(s)
        </p>
      ) : null}
    </div>
  );
}

// A small warning mark above the bar of a day that had a failure.
function FailureMark(props: {
  x?: number;
  y?: number;
  width?: number;
  index?: number;
  data: Point[];
}) {
  const { x = 0, y = 0, width = 0, index = 0, data } = props;
  if (!data[index]?.failed) return null;
  const cx = x + width / 2;
  return (
    <g aria-hidden>
      <path d={`M${cx} ${y - 13} l6 10 h-12 z`} fill="rgb(var(--danger))" />
      <rect x={cx - 0.75} y={y - 10} width={1.5} height={4} fill="white" />
      <rect x={cx - 0.75} y={y - 5} width={1.5} height={1.5} fill="white" />
    </g>
  );
}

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
              <ResponsiveContainer width="100%" height="100%">
                <BarChart data={points} margin={{ top: 16, right: 4, bottom: 0, left: 0 }}>
                  <CartesianGrid vertical={false} stroke="rgb(var(--line))" />
                  <XAxis
                    dataKey="label"
                    tickLine={false}
                    axisLine={false}
                    interval="preserveStartEnd"
                    minTickGap={8}
                    tick={{ fill: 'rgb(var(--muted))', fontSize: 11 }}
                  />
                  <YAxis
                    width={64}
                    tickLine={false}
                    axisLine={false}
                    ticks={axis.ticks}
                    domain={[0, axis.ticks[axis.ticks.length - 1] ?? 0]}
                    tickFormatter={axis.label}
                    tick={{ fill: 'rgb(var(--muted))', fontSize: 11 }}
                  />
                  <Tooltip
                    cursor={{ fill: 'rgb(var(--ink) / 0.06)', stroke: 'none' }}
                    content={<ChartTooltip />}
                  />
                  {/* Stacked: what the day's successful runs copied, then in red what its
                      failed runs copied, so that one failure does not colour a whole day. */}
                  <Bar
                    dataKey="succeeded_bytes"
                    stackId="volume"
                    fill="rgb(var(--accent))"
                    radius={[3, 3, 0, 0]}
                    maxBarSize={28}
                    minPointSize={(value) => ((value ?? 0) > 0 ? 2 : 0)}
                    isAnimationActive={false}
                  />
                  <Bar
                    dataKey="failed_bytes"
                    stackId="volume"
                    fill="rgb(var(--danger))"
                    radius={[3, 3, 0, 0]}
                    maxBarSize={28}
                    minPointSize={(value, index) =>
                      points[index]?.failed ? 3 : (value ?? 0) > 0 ? 2 : 0
                    }
                    label={<FailureMark data={points} />}
                    isAnimationActive={false}
                  >
                    {/* recharts still draws the rounded top of an empty segment */}
                    {points.map((point) => (
                      <Cell
                        key={point.day}
                        fill={point.failed_bytes === null ? 'transparent' : 'rgb(var(--danger))'}
                      />
                    ))}
                  </Bar>
                </BarChart>
              </ResponsiveContainer>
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
