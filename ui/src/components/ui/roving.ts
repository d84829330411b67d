import { useLayoutEffect, useRef, type KeyboardEvent } from 'react';

const ITEMS = '[data-roving]';

const MOVES: Record<string, (index: number, last: number) => number> = {
  ArrowDown: (index, last) => Math.min(last, index + 1),
  ArrowRight: (index, last) => Math.min(last, index + 1),
  ArrowUp: (index) => Math.max(0, index - 1),
  ArrowLeft: (index) => Math.max(0, index - 1),
  Home: () => 0,
  End: (_index, last) => last,
};

// One tab stop for a set of controls (the elements marked data-roving inside the container, in
// document order): Tab reaches the one used last, the arrow keys, Home and End move between
// them, and Tab leaves the set. Keys pressed inside a control's own popup (a menu in a portal)
// are left to it.
export function useRovingFocus<T extends HTMLElement>() {
  const container = useRef<T>(null);
  const active = useRef(0);

  const items = () => [...(container.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];

  useLayoutEffect(() => {
    const all = items();
    const current = Math.min(active.current, all.length - 1);
    all.forEach((item, index) => (item.tabIndex = index === current ? 0 : -1));
  });

  function onKeyDown(event: KeyboardEvent<T>) {
    const move = MOVES[event.key];
    const all = items();
    const index = all.indexOf(event.target as HTMLElement);
    if (!move || index < 0) return;
    event.preventDefault();
    const next = move(index, all.length - 1);
    all.forEach((item, at) => (item.tabIndex = at === next ? 0 : -1));
    active.current = next;
    all[next]?.focus();
  }

  // A control reached by the mouse becomes the one Tab comes back to.
  function onFocus(event: { target: EventTarget }) {
    const all = items();
    const index = all.indexOf(event.target as HTMLElement);
    if (index < 0) return;
    active.current = index;
    all.forEach((item, at) => (item.tabIndex = at === index ? 0 : -1));
  }

  return { ref: container, onKeyDown, onFocus };
}

// Where a key moves the focus in a vertical list of `count` rows, from row `index`: null for a
// key that does not move it. `page` rows for Page Up and Page Down.
export function listMove(key: string, index: number, count: number, page: number): number | null {
  const moves: Record<string, number> = {
    ArrowDown: index + 1,
    ArrowUp: index - 1,
    Home: 0,
    End: count - 1,
    PageDown: index + page,
    PageUp: index - page,
  };
  return key in moves ? Math.max(0, Math.min(count - 1, moves[key]!)) : null;
}
