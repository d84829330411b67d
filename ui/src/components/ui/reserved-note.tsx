import { Lock } from 'lucide-react';
import type { ReactNode } from 'react';
import { cn } from './cn';

// Says why the controls below it cannot be used by the signed-in account's role. The controls
// point to it with aria-describedby, so a screen reader gives the reason with each of them.
export function ReservedNote({
  id,
  title,
  children,
  className,
}: {
  id?: string;
  title: string;
  children: ReactNode;
  className?: string;
}) {
  return (
    <div
      id={id}
      role="note"
      className={cn(
        'flex items-start gap-2 rounded-md border border-line bg-sunken px-3 py-2 text-[13px]',
        className,
      )}
    >
      <Lock size={14} aria-hidden className="mt-0.5 shrink-0 text-muted" />
      <p>
        <span className="font-medium">{title}</span>
        <span className="text-muted"> — {children}</span>
      </p>
    </div>
  );
}
