import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { fail, installFakeBridge } from '@/test/fake-bridge';
import {
  DEFAULT_SETTINGS,
  SETTINGS_NOT_LOADED,
  forgetSettings,
  loadSettings,
  saveSettings,
  settingsNow,
} from './settings';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), warning: vi.fn() } }));

const info = { version: '1.1.0', name: 'Kesto Backup', database_path: '/tmp/x', platform: 'linux' };
const stored = { ...DEFAULT_SETTINGS, scheduler_enabled: false, log_retention_days: 30 };

beforeEach(() => {
  forgetSettings();
  vi.mocked(toast.error).mockClear();
});

describe('settings store', () => {
  it('refuses to save the defaults over settings it could not read, and reads again', async () => {
    const fake = installFakeBridge({
      get_settings: fail('internal', 'illisible'),
      app_info: () => info,
    });
    await loadSettings();
    expect(settingsNow()).toMatchObject({ loaded: false, info });

    fake.handlers.get_settings = () => stored;
    expect(await saveSettings({ theme: 'dark' })).toBe(false);
    expect(fake.called('update_settings')).toBe(0);
    expect(toast.error).toHaveBeenCalledWith('Réglage non enregistré', {
      description: SETTINGS_NOT_LOADED,
    });
    await vi.waitFor(() => expect(settingsNow().loaded).toBe(true));
    expect(settingsNow().settings).toEqual(stored);
  });

  it('merges the change into the whole record and keeps what the back end saved', async () => {
    const fake = installFakeBridge({
      get_settings: () => stored,
      app_info: () => info,
      update_settings: ({ payload }) => ({ ...(payload as object), log_retention_days: 31 }),
    });
    await loadSettings();
    expect(await saveSettings({ theme: 'dark' })).toBe(true);
    expect(fake.calls.at(-1)?.args.payload).toEqual({ ...stored, theme: 'dark' });
    expect(settingsNow().settings).toEqual({
      ...stored,
      theme: 'dark',
      log_retention_days: 31,
    });
  });

  it('puts the previous record back when saving fails', async () => {
    installFakeBridge({
      get_settings: () => stored,
      app_info: () => info,
      update_settings: fail('database', "La base de données locale a refusé l'opération."),
    });
    await loadSettings();
    expect(await saveSettings({ theme: 'light' })).toBe(false);
    expect(settingsNow().settings).toEqual(stored);
    expect(toast.error).toHaveBeenCalledWith('Réglage non enregistré', {
      description: "La base de données locale a refusé l'opération.",
    });
  });
});
