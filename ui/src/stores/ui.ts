// State of the window frame itself: palette, quit dialog, sidebar, drag-and-drop overlay.
import { useEffect, useRef } from 'react';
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
  // The task a screen was asked to open on (from the palette), waiting for that screen.
  taskFor: { screen: TaskScreen; jobId: number } | null;
  setPaletteOpen(open: boolean): void;
  togglePalette(): void;
  setQuitOpen(open: boolean): void;
  toggleSidebar(): void;
  setDragging(dragging: boolean): void;
  takeDroppedSource(): string | null;
  takeTaskFor(screen: TaskScreen): number | null;
}

export type TaskScreen = 'restore' | 'log';

export const DROP_SOURCE_EVENT = 'kesto:drop-source';

export const useUi = create<UiState>((set, get) => ({
  paletteOpen: false,
  quitOpen: false,
  sidebarOpen: storedSidebar(),
  narrow: narrowWindow(),
  narrowSidebarOpen: false,
  dragging: false,
  droppedSource: null,
  taskFor: null,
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
  takeTaskFor(screen) {
    const asked = get().taskFor;
    if (asked?.screen !== screen) return null;
    set({ taskFor: null });
    return asked.jobId;
  },
}));

// The task that `screen` shows first, asked for before that screen may be open; the screen
// takes it with useTaskFor.
export function askTaskFor(screen: TaskScreen, jobId: number) {
  useUi.setState({ taskFor: { screen, jobId } });
}

// Hands `apply` each task asked for this screen, on arrival and while it is shown.
export function useTaskFor(screen: TaskScreen, apply: (jobId: number) => void) {
  const asked = useUi((state) => (state.taskFor?.screen === screen ? state.taskFor : null));
  const latest = useRef(apply);
  latest.current = apply;
  useEffect(() => {
    if (!asked) return;
    const jobId = useUi.getState().takeTaskFor(screen);
    if (jobId !== null) latest.current(jobId);
  }, [asked, screen]);
}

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
