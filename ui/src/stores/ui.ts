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

// Below this width the sidebar folds to its icons, so that the working column keeps its room.
export const NARROW_WINDOW_QUERY = '(max-width: 1099px)';

function narrowWindow(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(NARROW_WINDOW_QUERY).matches;
}

interface UiState {
  paletteOpen: boolean;
  quitOpen: boolean;
  // The choice kept for wide windows; a narrow window has its own, unkept, closed at first.
  sidebarOpen: boolean;
  narrow: boolean;
  narrowSidebarOpen: boolean;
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
  narrow: narrowWindow(),
  narrowSidebarOpen: false,
  dragging: false,
  droppedSource: null,
  setPaletteOpen: (open) => set({ paletteOpen: open }),
  togglePalette: () => set({ paletteOpen: !get().paletteOpen }),
  setQuitOpen: (open) => set({ quitOpen: open }),
  toggleSidebar() {
    if (get().narrow) {
      set({ narrowSidebarOpen: !get().narrowSidebarOpen });
      return;
    }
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

export function sidebarShown(state: Pick<UiState, 'narrow' | 'sidebarOpen' | 'narrowSidebarOpen'>) {
  return state.narrow ? state.narrowSidebarOpen : state.sidebarOpen;
}

// Follows the window's width; a window that becomes narrow starts with the sidebar folded.
export function watchWindowWidth(): () => void {
  if (typeof window.matchMedia !== 'function') return () => undefined;
  const query = window.matchMedia(NARROW_WINDOW_QUERY);
  const follow = () => useUi.setState({ narrow: query.matches, narrowSidebarOpen: false });
  query.addEventListener('change', follow);
  return () => query.removeEventListener('change', follow);
}
