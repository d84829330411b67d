import type { ReactNode } from 'react';
import { cn } from './cn';

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'stale' | 'danger';

const tones: Record<Tone, string> = {
  neutral: 'bg-neutral-soft text-ink',
  accent: 'bg-accent-soft text-accent-ink',
  success: 'bg-success-soft text-ink',
  warning: 'bg-warning-soft text-ink',
  stale: 'bg-stale-soft text-ink',
  danger: 'bg-danger-soft text-danger-ink',
};

export function Badge({
  tone = 'neutral',
  children,
  className,
}: {
  tone?: Tone;
  children: ReactNode;
  className?: string;
}) {
  return (
    <span
      className={cn(
        'inline-flex h-5 shrink-0 items-center gap-1 whitespace-nowrap rounded px-1.5 text-xs font-medium',
        tones[tone],
        className,
      )}
    >
      {children}
    </span>
  );
}

export function CountBadge({ value, label }: { value: number; label: string }) {
  if (value <= 0) return null;
  return (
    <span
      aria-label={label}
      className="tabular ml-auto inline-flex h-5 min-w-5 items-center justify-center rounded-full bg-ink/10 px-1.5 text-[11px] font-semibold text-ink"
    >
      {value > 99 ? '99+' : value}
    </span>
  );
}
