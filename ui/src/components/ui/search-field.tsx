import { Search } from 'lucide-react';
import { cn } from './cn';
import { inputClass } from './field';

// A search box above a list, with its magnifier; the placeholder is also its accessible name.
export function SearchField({
  value,
  onChange,
  placeholder,
  className,
  inputClassName,
}: {
  value: string;
  onChange(value: string): void;
  placeholder: string;
  className?: string;
  inputClassName?: string;
}) {
  return (
    <div className={cn('relative', className)}>
      <Search
        size={14}
        aria-hidden
        className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-muted"
      />
      <input
        type="search"
        value={value}
        aria-label={placeholder}
        placeholder={placeholder}
        onChange={(event) => onChange(event.target.value)}
        className={cn(inputClass, 'pl-8', inputClassName)}
      />
    </div>
  );
}
