import { useId, type ReactNode, type SelectHTMLAttributes } from 'react';
import { cn } from './cn';
import { inputClass } from './field';

// A labelled native list of choices: the system's own pop-up, keyboard and screen-reader support.
export function SelectField<V extends string | number>({
  label,
  hint,
  value,
  options,
  onValueChange,
  className,
  ...props
}: Omit<SelectHTMLAttributes<HTMLSelectElement>, 'value' | 'onChange'> & {
  label: string;
  hint?: ReactNode;
  value: V;
  options: { value: V; label: string }[];
  onValueChange(value: V): void;
}) {
  const id = useId();
  return (
    <div className={cn('flex flex-col gap-1.5', className)}>
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      <select
        id={id}
        value={String(value)}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(event) => {
          const chosen = options.find((option) => String(option.value) === event.target.value);
          if (chosen) onValueChange(chosen.value);
        }}
        className={cn(inputClass, 'pr-8 disabled:opacity-60')}
        {...props}
      >
        {options.map((option) => (
          <option key={String(option.value)} value={String(option.value)}>
            {option.label}
          </option>
        ))}
      </select>
      {hint ? (
        <p id={`${id}-hint`} className="text-xs text-muted">
          {hint}
        </p>
      ) : null}
    </div>
  );
}
