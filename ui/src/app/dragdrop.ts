import { useNavigate } from '@tanstack/react-router';
import { useEffect } from 'react';
import { events } from '@/lib/api';
import { useAccounts } from '@/stores/account';
import { currentRights } from '@/stores/rights';
import { offerDroppedSource, useUi } from '@/stores/ui';

// Dropping creates a task, so only someone allowed to configure backups is offered it.
function dropAllowed(): boolean {
  const accounts = useAccounts.getState();
  return accounts.currentUser !== null && !accounts.locked && currentRights().operate;
}

export function useDragAndDrop() {
  const navigate = useNavigate();
  useEffect(() => {
    const stops = [
      events.dragEnter(() => {
        if (dropAllowed()) useUi.getState().setDragging(true);
      }),
      events.dragLeave(() => useUi.getState().setDragging(false)),
      events.drop(({ paths }) => {
        useUi.getState().setDragging(false);
        const first = paths[0];
        if (!first || !dropAllowed()) return;
        offerDroppedSource(first);
        void navigate({ to: '/taches/nouvelle' });
      }),
    ];
    // In a browser the page only learns that files are dragged, never their full paths.
    const hasFiles = (event: DragEvent) => event.dataTransfer?.types.includes('Files') ?? false;
    const onDragOver = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      if (dropAllowed()) useUi.getState().setDragging(true);
    };
    const onDragLeave = (event: DragEvent) => {
      if (event.relatedTarget === null) useUi.getState().setDragging(false);
    };
    const onDrop = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      useUi.getState().setDragging(false);
    };
    window.addEventListener('dragover', onDragOver);
    window.addEventListener('dragleave', onDragLeave);
    window.addEventListener('drop', onDrop);
    return () => {
      stops.forEach((stop) => stop());
      window.removeEventListener('dragover', onDragOver);
      window.removeEventListener('dragleave', onDragLeave);
      window.removeEventListener('drop', onDrop);
    };
  }, [navigate]);
}
