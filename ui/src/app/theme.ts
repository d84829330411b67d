import { useEffect } from 'react';
import type { Theme } from '@/lib/types';
import { useSettings } from '@/stores/settings';

export function applyTheme(theme: Theme, prefersDark: boolean) {
  const dark = theme === 'dark' || (theme === 'system' && prefersDark);
  document.documentElement.classList.toggle('dark', dark);
}

// Keeps the page's colours on the chosen theme, following the system when asked.
export function useThemeSync() {
  const theme = useSettings((state) => state.settings.theme);
  useEffect(() => {
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const apply = () => applyTheme(theme, query.matches);
    apply();
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [theme]);
}
