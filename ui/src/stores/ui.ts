// State of the window frame itself: palette, quit dialog, sidebar, drag-and-drop overlay.
import { create } from 'zustand';
import { SIDEBAR_KEY } from './session';

function storedSidebar(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) !== 'false';
  } catch {
    return true;
  }
}

interface UiState {
  paletteOpen: boolean;
  quitOpen: boolean;
  sidebarOpen: boolean;
  dragging: boolean;
  // The folder dropped on the window, waiting for the new-task screen.
  droppedSource: string | null;
  setPaletteOpen(open: boolean): void;
  togglePalette(): void;
  setQuitOpen(open: boolean): void;
  toggleSidebar(): void;
  setDragging(dragging: boolean): void;
  takeDroppedSource(): string | null;
}

export const DROP_SOURCE_EVENT = 'kesto:drop-source';

export const useUi = create<UiState>((set, get) => ({
  paletteOpen: false,
  quitOpen: false,
  sidebarOpen: storedSidebar(),
  dragging: false,
  droppedSource: null,
  setPaletteOpen: (open) => set({ paletteOpen: open }),
  togglePalette: () => set({ paletteOpen: !get().paletteOpen }),
  setQuitOpen: (open) => set({ quitOpen: open }),
  toggleSidebar() {
    const open = !get().sidebarOpen;
    try {
      localStorage.setItem(SIDEBAR_KEY, open ? 'true' : 'false');
    } catch {
      // The choice then lasts for this window only.
    }
    set({ sidebarOpen: open });
  },
  setDragging: (dragging) => set({ dragging }),
  takeDroppedSource() {
    const source = get().droppedSource;
    set({ droppedSource: null });
    return source;
  },
}));

// Hands a dropped path to the new-task screen, which may already be shown.
export function offerDroppedSource(path: string) {
  useUi.setState({ droppedSource: path, dragging: false });
  window.dispatchEvent(new CustomEvent(DROP_SOURCE_EVENT, { detail: { path } }));
}
