// The settings store: the general settings record and the application information. Until a real
// record has been read the screens show the defaults, and saving is refused: a save then would
// overwrite the user's settings with those defaults.
import { create } from 'zustand';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import type { AppInfo, AppSettings } from '@/lib/types';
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
};

interface SettingsState {
  settings: AppSettings;
  loaded: boolean;
  info: AppInfo | null;
  saving: boolean;
  load(): Promise<void>;
  save(changes: Partial<AppSettings>): Promise<boolean>;
}

let retryTimer: ReturnType<typeof setTimeout> | null = null;

export const useSettings = create<SettingsState>((set, get) => ({
  settings: DEFAULT_SETTINGS,
  loaded: false,
  info: null,
  saving: false,

  async load() {
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = null;
    const [settings, info] = await Promise.allSettled([api.getSettings(), api.appInfo()]);
    if (info.status === 'fulfilled') set({ info: info.value });
    if (settings.status === 'fulfilled') {
      set({ settings: settings.value, loaded: true });
    } else if (!get().loaded) {
      retryTimer = setTimeout(() => void get().load(), SETTINGS_RETRY_MS);
    }
  },

  async save(changes) {
    if (!get().loaded) {
      notify.error('Réglage non enregistré', SETTINGS_NOT_LOADED);
      void get().load();
      return false;
    }
    const previous = get().settings;
    const next = { ...previous, ...changes };
    set({ settings: next, saving: true });
    try {
      const saved = await api.updateSettings(next);
      set({ settings: saved, saving: false });
      return true;
    } catch (thrown) {
      set({ settings: previous, saving: false });
      notify.error('Réglage non enregistré', toCommandError(thrown).message);
      return false;
    }
  },
}));
