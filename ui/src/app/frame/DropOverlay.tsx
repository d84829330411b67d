import { FolderInput } from 'lucide-react';
import { useUi } from '@/stores/ui';

export function DropOverlay() {
  const dragging = useUi((state) => state.dragging);
  if (!dragging) return null;
  return (
    <div className="pointer-events-none fixed inset-0 z-[70] flex items-center justify-center bg-window/80 p-8">
      <div className="flex flex-col items-center gap-3 rounded-2xl border-2 border-dashed border-accent bg-surface px-10 py-8 text-center shadow-xl">
        <FolderInput size={36} aria-hidden className="text-accent-ink" />
        <p className="text-base font-semibold">Déposez un dossier pour créer une tâche</p>
        <p className="text-muted">Il sera proposé comme source à sauvegarder.</p>
      </div>
    </div>
  );
}
