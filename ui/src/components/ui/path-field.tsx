import { CheckCircle2, FolderOpen, Loader2, TriangleAlert } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { api } from '@/lib/api';
import { transport } from '@/lib/bridge';
import { formatBytes, formatPercent } from '@/lib/formats';
import type { PathInspection } from '@/lib/types';
import { Button } from './button';
import { cn } from './cn';
import { inputClass } from './field';

export const PATH_CHECK_DELAY_MS = 400;

// The line under a checked folder: its problem, or that it takes files with its volume's figures.
export function inspectionText(inspection: PathInspection): string {
  if (inspection.problem) return inspection.problem;
  const volume = inspection.volume;
  if (!volume) return 'Dossier accessible en écriture.';
  const figures = `${formatBytes(volume.available_bytes)} libres sur ${formatBytes(volume.total_bytes)} · ${formatPercent(volume.used_percent)} occupé`;
  return `Dossier accessible en écriture. ${figures}${volume.is_removable ? ' · support amovible' : ''}`;
}

type Check =
  { state: 'idle' } | { state: 'checking' } | { state: 'done'; inspection: PathInspection };

// Checks the folder named by `path` 400 ms after its last change; a failed check shows nothing.
export function usePathCheck(path: string): Check {
  const [check, setCheck] = useState<Check>({ state: 'idle' });
  useEffect(() => {
    const text = path.trim();
    if (text === '') {
      setCheck({ state: 'idle' });
      return;
    }
    let current = true;
    setCheck({ state: 'checking' });
    const timer = setTimeout(() => {
      api.inspectDestinationPath(text).then(
        (inspection) => current && setCheck({ state: 'done', inspection }),
        () => current && setCheck({ state: 'idle' }),
      );
    }, PATH_CHECK_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [path]);
  return check;
}

// A folder entry: the path in a fixed-width font, "Parcourir" where the shell has a folder
// picker, and the check line.
export function PathField({
  label,
  value,
  onChange,
  dialogTitle,
  hint,
  disabled,
  placeholder,
  className,
  createsFolder = false,
  problem,
  action,
}: {
  label: string;
  value: string;
  onChange(value: string): void;
  dialogTitle: string;
  hint?: ReactNode;
  disabled?: boolean;
  placeholder?: string;
  className?: string;
  // The folder is made when it is missing (a restore's target): missing is then no problem.
  createsFolder?: boolean;
  // A problem the form sees in the value itself; shown instead of the folder's check.
  problem?: string | null;
  // A control beside "Parcourir" (a menu of known folders).
  action?: ReactNode;
}) {
  const id = useId();
  const check = usePathCheck(value);
  const input = useRef<HTMLInputElement>(null);
  const dialog = transport().dialog;

  async function browse() {
    if (!dialog) return;
    const chosen = await dialog
      .pickFolder({ title: dialogTitle, defaultPath: value.trim() || undefined })
      .catch(() => null);
    if (chosen) onChange(chosen);
    input.current?.focus();
  }

  return (
    <div className={cn('flex flex-col gap-1.5', className)}>
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      <div className="flex gap-2">
        <input
          ref={input}
          id={id}
          value={value}
          disabled={disabled}
          placeholder={placeholder}
          spellCheck={false}
          autoComplete="off"
          aria-describedby={`${id}-check${hint ? ` ${id}-hint` : ''}`}
          onChange={(event) => onChange(event.target.value)}
          className={cn(inputClass, 'min-w-0 flex-1 font-mono text-[13px] disabled:opacity-60')}
        />
        {dialog ? (
          <Button disabled={disabled} onClick={() => void browse()}>
            <FolderOpen size={14} aria-hidden />
            Parcourir
          </Button>
        ) : null}
        {action}
      </div>
      {hint ? (
        <p id={`${id}-hint`} className="text-xs text-muted">
          {hint}
        </p>
      ) : null}
      <p id={`${id}-check`} aria-live="polite" className="min-h-4 text-xs">
        {problem ? (
          <span className="inline-flex items-start gap-1.5 text-danger-ink">
            <TriangleAlert size={12} aria-hidden className="mt-0.5 shrink-0" />
            <span>{problem}</span>
          </span>
        ) : (
          <CheckLine check={check} createsFolder={createsFolder} />
        )}
      </p>
    </div>
  );
}

function CheckLine({ check, createsFolder }: { check: Check; createsFolder: boolean }) {
  if (check.state === 'idle') return null;
  if (check.state === 'done' && createsFolder && !check.inspection.exists) {
    return <span className="text-muted">Ce dossier sera créé.</span>;
  }
  if (check.state === 'checking') {
    return (
      <span className="inline-flex items-center gap-1.5 text-muted">
        <Loader2 size={12} aria-hidden className="animate-spin" />
        Vérification du dossier…
      </span>
    );
  }
  const ok = !check.inspection.problem;
  const Icon = ok ? CheckCircle2 : TriangleAlert;
  return (
    <span className={cn('inline-flex items-start gap-1.5', ok ? 'text-muted' : 'text-danger-ink')}>
      <Icon size={12} aria-hidden className={cn('mt-0.5 shrink-0', ok && 'text-success')} />
      <span className="tabular">{inspectionText(check.inspection)}</span>
    </span>
  );
}
