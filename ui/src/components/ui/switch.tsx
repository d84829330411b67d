import * as RadixSwitch from '@radix-ui/react-switch';
import { useId, type ReactNode } from 'react';
import { cn } from './cn';

// An on/off switch with its label and, below it, an optional sentence that says what it does.
export function SwitchField({
  label,
  description,
  checked,
  onCheckedChange,
  disabled,
  describedBy,
  className,
}: {
  label: string;
  description?: ReactNode;
  checked: boolean;
  onCheckedChange(checked: boolean): void;
  disabled?: boolean;
  // Further elements that describe the switch (why it cannot be used, for instance).
  describedBy?: string;
  className?: string;
}) {
  const id = useId();
  return (
    <div className={cn('flex items-start justify-between gap-3', className)}>
      <div className="min-w-0">
        <label htmlFor={id} className="text-[13px] font-medium">
          {label}
        </label>
        {description ? (
          <p id={`${id}-description`} className="text-xs text-muted">
            {description}
          </p>
        ) : null}
      </div>
      <RadixSwitch.Root
        id={id}
        checked={checked}
        onCheckedChange={onCheckedChange}
        disabled={disabled}
        aria-describedby={
          [description ? `${id}-description` : '', describedBy ?? ''].join(' ').trim() || undefined
        }
        className={cn(
          'relative mt-0.5 inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent',
          'bg-ink/25 transition-colors duration-100 data-[state=checked]:bg-accent',
          'disabled:cursor-not-allowed disabled:opacity-50',
        )}
      >
        <RadixSwitch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white shadow transition-transform duration-100 data-[state=checked]:translate-x-[17px]" />
      </RadixSwitch.Root>
    </div>
  );
}
