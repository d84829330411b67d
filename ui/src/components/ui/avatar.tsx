import { initials } from '@/lib/formats';
import { cn } from './cn';

// The account colours, by the names stored with each account.
const COLOURS: Record<string, string> = {
  'bg-cyan-500': '#0e7490',
  'bg-emerald-500': '#047857',
  'bg-indigo-500': '#4338ca',
  'bg-violet-500': '#6d28d9',
  'bg-amber-500': '#b45309',
  'bg-rose-500': '#be123c',
  'bg-sky-500': '#0369a1',
};

export function Avatar({
  name,
  colour,
  size = 'md',
}: {
  name: string;
  colour: string;
  size?: 'sm' | 'md' | 'lg';
}) {
  const dimension =
    size === 'lg' ? 'h-14 w-14 text-lg' : size === 'sm' ? 'h-6 w-6 text-[10px]' : 'h-8 w-8 text-xs';
  return (
    <span
      aria-hidden
      className={cn(
        'inline-flex shrink-0 items-center justify-center rounded-full font-semibold text-white',
        dimension,
      )}
      style={{ backgroundColor: COLOURS[colour] ?? '#4b5563' }}
    >
      {initials(name)}
    </span>
  );
}
