// The chart of the dashboard's activity card, in a script of its own: the charting library is
// fetched with the first dashboard that has bars to draw, never with the sign-in screens.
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
import { formatBytes, formatCount, type byteAxis } from '@/lib/formats';
import { localDay, type ActivityPoint as Point } from './queries';

const dayTitle = new Intl.DateTimeFormat('fr-FR', {
  weekday: 'long',
  day: 'numeric',
  month: 'long',
});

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

// The two segments of a day's bar.
const STACKED = {
  stackId: 'volume',
  radius: [3, 3, 0, 0] as [number, number, number, number],
  maxBarSize: 28,
  isAnimationActive: false,
};

export function ActivityBars({
  points,
  axis,
}: {
  points: Point[];
  axis: ReturnType<typeof byteAxis>;
}) {
  return (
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
          {...STACKED}
          fill="rgb(var(--accent))"
          minPointSize={(value) => ((value ?? 0) > 0 ? 2 : 0)}
        />
        <Bar
          dataKey="failed_bytes"
          {...STACKED}
          fill="rgb(var(--danger))"
          minPointSize={(value, index) => (points[index]?.failed ? 3 : (value ?? 0) > 0 ? 2 : 0)}
          label={<FailureMark data={points} />}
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
  );
}
