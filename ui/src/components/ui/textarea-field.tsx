import { forwardRef, useId, type ReactNode, type TextareaHTMLAttributes } from 'react';
import { cn } from './cn';

export interface TextAreaFieldProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label: string;
  hint?: ReactNode;
}

// A labelled multi-line field, one entry per line.
export const TextAreaField = forwardRef<HTMLTextAreaElement, TextAreaFieldProps>(
  function TextAreaField(
    { label, hint, className, id, rows = 4, 'aria-describedby': describedBy, ...props },
    ref,
  ) {
    const generated = useId();
    const fieldId = id ?? generated;
    return (
      <div className={cn('flex flex-col gap-1.5', className)}>
        <label htmlFor={fieldId} className="text-[13px] font-medium">
          {label}
        </label>
        <textarea
          ref={ref}
          id={fieldId}
          rows={rows}
          spellCheck={false}
          aria-describedby={
            [hint ? `${fieldId}-hint` : '', describedBy ?? ''].join(' ').trim() || undefined
          }
          className={cn(
            'w-full resize-y rounded-md border border-line bg-surface px-3 py-2 font-mono text-[13px] text-ink',
            'placeholder:text-muted focus-visible:border-accent focus-visible:outline-none',
            'focus-visible:ring-2 focus-visible:ring-focus/40 disabled:opacity-60',
          )}
          {...props}
        />
        {hint ? (
          <p id={`${fieldId}-hint`} className="text-xs text-muted">
            {hint}
          </p>
        ) : null}
      </div>
    );
  },
);
