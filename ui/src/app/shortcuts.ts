import { useEffect } from 'react';
import { useAccounts } from '@/stores/account';
import { useUi } from '@/stores/ui';
import type { useFrameActions } from './actions';

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.isContentEditable ||
    target.closest('input, textarea, select, [contenteditable="true"]') !== null
  );
}

// The window's keyboard shortcuts. F5 and Ctrl+R never reload the page.
export function useShortcuts(actions: ReturnType<typeof useFrameActions>) {
  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      const ctrl = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      const accounts = useAccounts.getState();
      const active = accounts.currentUser !== null && !accounts.locked;
      const reload = event.key === 'F5' || (ctrl && key === 'r');
      if (reload) {
        event.preventDefault();
        if (active) actions.refresh();
        return;
      }
      if (!ctrl || event.altKey) return;
      if (key === 'b') {
        event.preventDefault();
        actions.toggleSidebar();
        return;
      }
      if (!active) return;
      if (key === 'k') {
        event.preventDefault();
        actions.togglePalette();
        return;
      }
      if (inTextField(event.target)) return;
      if (key === 'n') {
        event.preventDefault();
        actions.newTask();
      } else if (key === 'l') {
        event.preventDefault();
        useUi.getState().setPaletteOpen(false);
        actions.lock();
      } else if (event.key === ',') {
        event.preventDefault();
        actions.openSettings();
      }
    }
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [actions]);
}

// The system context menu only where text can be selected: fields, paths, messages.
export function useContextMenuGuard() {
  useEffect(() => {
    function onContextMenu(event: MouseEvent) {
      const target = event.target;
      if (inTextField(target)) return;
      if (target instanceof HTMLElement && target.closest('.selectable')) return;
      event.preventDefault();
    }
    window.addEventListener('contextmenu', onContextMenu);
    return () => window.removeEventListener('contextmenu', onContextMenu);
  }, []);
}
