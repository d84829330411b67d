import { cn } from './cn';
import { formatCount } from '@/lib/formats';

// A row of mutually exclusive filters above a list; the chosen one is pressed.
export function FilterTabs<V extends string>({
  label,
  value,
  options,
  onValueChange,
  className,
}: {
  label: string;
  value: V;
  options: { value: V; label: string; count?: number }[];
  onValueChange(value: V): void;
  className?: string;
}) {
  return (
    <div
      role="group"
      aria-label={label}
      className={cn(
        'inline-flex shrink-0 rounded-md border border-line bg-sunken p-0.5',
        className,
      )}
    >
      {options.map((option) => {
        const pressed = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            aria-pressed={pressed}
            onClick={() => onValueChange(option.value)}
            className={cn(
              'inline-flex h-7 items-center gap-1.5 whitespace-nowrap rounded px-2.5 text-[13px] font-medium transition-colors duration-100',
              pressed ? 'bg-surface text-ink shadow-sm' : 'text-muted hover:text-ink',
            )}
          >
            {option.label}
            {option.count !== undefined ? (
              <span className="tabular text-xs text-muted">{formatCount(option.count)}</span>
            ) : null}
          </button>
        );
      })}
    </div>
  );
}
