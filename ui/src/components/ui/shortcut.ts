// Key hints: "Ctrl+K", or "⌘K" on a Mac-like platform.
export const isMacLike =
  typeof navigator !== 'undefined' &&
  /Mac|iPhone|iPad/i.test(navigator.platform || navigator.userAgent);

export function keyHint(key: string, withCtrl = true): string {
  if (!withCtrl) return key;
  return isMacLike ? `⌘${key}` : `Ctrl+${key}`;
}
