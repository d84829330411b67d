// The general settings record and the application information, kept in the query cache. Until a
// real record has been read the screens show the defaults, and saving is refused: a save then
// would overwrite the user's settings with those defaults.
import { useQuery } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { queryClient } from '@/lib/queries';
import type { AppInfo, AppSettings, Theme } from '@/lib/types';
import { notify } from './messages';

export const SETTINGS_RETRY_MS = 5000;
export const SETTINGS_NOT_LOADED =
  "Les réglages n'ont pas encore pu être lus. Nouvelle lecture en cours, réessayez dans un instant.";

export const DEFAULT_SETTINGS: AppSettings = {
  filters: {
    exclude_patterns: [],
    include_patterns: [],
    min_size_bytes: null,
    max_size_bytes: null,
    skip_hidden: false,
    follow_symlinks: false,
  },
  verify_after_write: false,
  always_rehash: false,
  notify_on_success: true,
  notify_on_failure: true,
  scheduler_enabled: true,
  log_retention_days: 90,
  catalog_retention_runs: 3,
  run_history_limit: 200,
  minimize_to_tray: true,
  start_minimized: false,
  launch_at_login: false,
  confirm_quit_while_running: true,
  theme: 'system',
  keep_versions: true,
  notify_every_success: false,
};

// The record in the cache is read only here (at start, then every few seconds until it has been
// read once); the screens watch it without reading it themselves.
const settingsKey = ['settings'] as const;
const infoKey = ['app-info'] as const;
let loaded = false;
// Kept while no screen shows them, as the record the window runs with.
queryClient.setQueryDefaults(settingsKey, { gcTime: Infinity });
queryClient.setQueryDefaults(infoKey, { gcTime: Infinity });
let retryTimer: ReturnType<typeof setTimeout> | null = null;

export interface SettingsView {
  settings: AppSettings;
  // Whether the record shown is the back end's rather than the defaults.
  loaded: boolean;
  info: AppInfo | null;
}

export function settingsNow(): SettingsView {
  return {
    settings: queryClient.getQueryData<AppSettings>(settingsKey) ?? DEFAULT_SETTINGS,
    loaded,
    info: queryClient.getQueryData<AppInfo>(infoKey) ?? null,
  };
}

// Reads the settings and the application information; the settings again shortly while they
// have never been read.
export async function loadSettings(): Promise<void> {
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  const [settings, info] = await Promise.allSettled([api.getSettings(), api.appInfo()]);
  if (info.status === 'fulfilled') queryClient.setQueryData(infoKey, info.value);
  if (settings.status === 'fulfilled') {
    loaded = true;
    queryClient.setQueryData(settingsKey, settings.value);
  } else if (!loaded) {
    retryTimer = setTimeout(() => void loadSettings(), SETTINGS_RETRY_MS);
  }
}

// Merges the change into the whole record, shown at once and put back if the back end refuses it.
export async function saveSettings(changes: Partial<AppSettings>): Promise<boolean> {
  if (!loaded) {
    notify.error('Réglage non enregistré', SETTINGS_NOT_LOADED);
    void loadSettings();
    return false;
  }
  const previous = settingsNow().settings;
  const next = { ...previous, ...changes };
  queryClient.setQueryData(settingsKey, next);
  try {
    queryClient.setQueryData(settingsKey, await api.updateSettings(next));
    return true;
  } catch (thrown) {
    queryClient.setQueryData(settingsKey, previous);
    notify.error('Réglage non enregistré', toCommandError(thrown).message);
    return false;
  }
}

// A theme tried on this window only, not saved (an account that may not change the settings).
export function previewTheme(theme: Theme) {
  queryClient.setQueryData(settingsKey, { ...settingsNow().settings, theme });
}

// Forgets what was read, for a test that starts afresh.
export function forgetSettings() {
  loaded = false;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  queryClient.removeQueries({ queryKey: settingsKey });
  queryClient.removeQueries({ queryKey: infoKey });
}

// Watches the settings without reading them: only loadSettings reads them.
export function useSettings<T>(select: (view: SettingsView) => T): T {
  const settings = useQuery<AppSettings>({ queryKey: settingsKey, enabled: false }).data;
  const info = useQuery<AppInfo>({ queryKey: infoKey, enabled: false }).data;
  return select({ settings: settings ?? DEFAULT_SETTINGS, loaded, info: info ?? null });
}
