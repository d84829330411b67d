import { Outlet, useNavigate, useRouterState } from '@tanstack/react-router';
import { useEffect } from 'react';
import { TooltipProvider } from '@/components/ui/tooltip';
import { ConfirmDeletionsDialog } from '@/features/jobs/ConfirmDeletionsDialog';
import { LockScreen } from '@/features/users/LockScreen';
import { useAccounts } from '@/stores/account';
import { useUi, watchWindowWidth } from '@/stores/ui';
import { useFrameActions } from './actions';
import { useDragAndDrop } from './dragdrop';
import { BackupErrorBanner, ErrorBanner, RunningBanner } from './frame/Banners';
import { DropOverlay } from './frame/DropOverlay';
import { Palette } from './frame/Palette';
import { QuitDialog } from './frame/QuitDialog';
import { ResizeHandles } from './frame/ResizeHandles';
import { Sidebar } from './frame/Sidebar';
import { StatusBar } from './frame/StatusBar';
import { TitleBar, useMaximized } from './frame/TitleBar';
import { TopBar } from './frame/TopBar';
import { BARE_PATHS, guardTarget } from './navigation';
import { useContextMenuGuard, useShortcuts } from './shortcuts';

function useGuards(path: string) {
  const navigate = useNavigate();
  const ready = useAccounts((state) => state.ready);
  const hasUsers = useAccounts((state) => state.hasUsers);
  const usersCount = useAccounts((state) => state.users.length);
  const signedIn = useAccounts((state) => state.currentUser !== null);
  useEffect(() => {
    const target = guardTarget(path, { ready, hasUsers, usersCount, signedIn });
    if (target) void navigate({ to: target, replace: true });
  }, [path, ready, hasUsers, usersCount, signedIn, navigate]);
}

function AccountErrorBanner() {
  const error = useAccounts((state) => state.error);
  return <ErrorBanner message={error} onDismiss={() => useAccounts.getState().dismissError()} />;
}

// Until the back end has said whether accounts exist, the window cannot tell which screen to show.
function StartupPending() {
  return (
    <p role="status" className="flex flex-1 items-center justify-center text-[13px] text-muted">
      Chargement…
    </p>
  );
}

// The window: title bar, then either a sign-in screen filling the rest, or the frame around the
// current screen (sidebar, top bar, banners, status bar) with the lock layer over it.
export function Frame() {
  const path = useRouterState({ select: (state) => state.location.pathname });
  const ready = useAccounts((state) => state.ready);
  const signedIn = useAccounts((state) => state.currentUser !== null);
  const locked = useAccounts((state) => state.locked);
  const actions = useFrameActions();
  const maximized = useMaximized();
  useGuards(path);
  useShortcuts(actions);
  useContextMenuGuard();
  useDragAndDrop();
  useEffect(() => watchWindowWidth(), []);

  useEffect(() => {
    if (!signedIn || locked) useUi.getState().setPaletteOpen(false);
  }, [signedIn, locked]);

  const bare = BARE_PATHS.includes(path);
  const framed = ready && signedIn && !bare;

  return (
    <TooltipProvider delayDuration={400}>
      <div className="relative flex h-full flex-col">
        <TitleBar maximized={maximized} />
        {bare ? (
          <div className="flex min-h-0 flex-1 flex-col">
            <AccountErrorBanner />
            <div className="min-h-0 flex-1 overflow-auto">{ready ? <Outlet /> : null}</div>
            <StatusBar messagesOnly />
          </div>
        ) : framed ? (
          <div className="flex min-h-0 flex-1 flex-col" inert={locked}>
            <div className="flex min-h-0 flex-1">
              <Sidebar />
              <div className="flex min-w-0 flex-1 flex-col">
                <TopBar />
                <RunningBanner />
                <AccountErrorBanner />
                <BackupErrorBanner />
                <main className="min-h-0 flex-1 overflow-auto" id="screen">
                  <Outlet />
                </main>
              </div>
            </div>
            <StatusBar />
          </div>
        ) : (
          <div className="flex min-h-0 flex-1 flex-col">
            <AccountErrorBanner />
            {ready ? null : <StartupPending />}
          </div>
        )}
        {framed ? <LockScreen /> : null}
        {framed && !locked ? <Palette /> : null}
        <QuitDialog />
        <ConfirmDeletionsDialog />
        <DropOverlay />
        <ResizeHandles maximized={maximized} />
      </div>
    </TooltipProvider>
  );
}
