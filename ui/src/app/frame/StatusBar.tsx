import { Link } from '@tanstack/react-router';
import { cn } from '@/components/ui/cn';
import { formatBytes, formatCount, formatPercent } from '@/lib/formats';
import { useOverview } from '@/lib/queries';
import { useRunningJobs } from '@/stores/backup';
import { statusText, useMessages } from '@/stores/messages';
import { useSettings } from '@/stores/settings';

function useStateText(): { text: string; pulsing: boolean } {
  const running = useRunningJobs().length;
  const pending = useOverview()?.pending_files ?? 0;
  const schedulerOn = useSettings((state) => state.settings.scheduler_enabled);
  if (running > 1) return { text: `${formatCount(running)} sauvegardes en cours`, pulsing: true };
  if (running === 1) return { text: 'Sauvegarde en cours', pulsing: true };
  if (!schedulerOn) return { text: 'Planification coupée', pulsing: false };
  if (pending > 0) return { text: `${formatCount(pending)} fichier(s) en attente`, pulsing: false };
  return { text: 'Veille active', pulsing: false };
}

// Outside the frame (sign-in screens) the bar carries the messages only.
export function StatusBar({ messagesOnly = false }: { messagesOnly?: boolean }) {
  const message = useMessages((state) => state.current);
  const storage = useOverview()?.storage;
  const state = useStateText();
  return (
    <footer className="flex h-7 shrink-0 items-center gap-3 border-t border-line bg-sunken px-3 text-xs">
      <div
        role="status"
        aria-live="polite"
        data-testid="status-bar"
        className="flex min-w-0 flex-1 items-center gap-2"
      >
        {message ? (
          <span className="selectable truncate">{statusText(message)}</span>
        ) : messagesOnly ? null : (
          <>
            <span
              aria-hidden
              className={cn(
                'h-2 w-2 shrink-0 rounded-full',
                state.pulsing ? 'animate-pulse2 bg-accent' : 'bg-success',
              )}
            />
            <span className="truncate text-muted">{state.text}</span>
          </>
        )}
      </div>
      {!messagesOnly && storage && storage.total_bytes > 0 ? (
        <Link to="/destinations" className="tabular shrink-0 text-muted hover:text-ink">
          {formatBytes(storage.available_bytes)} libres · {formatPercent(storage.used_percent)}
        </Link>
      ) : null}
    </footer>
  );
}
