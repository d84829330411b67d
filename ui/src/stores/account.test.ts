import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import {
  SESSION_REQUIRED_MESSAGE,
  SESSION_TOKEN_KEY,
  sessionToken,
  setSessionToken,
} from '@/lib/bridge';
import { api } from '@/lib/api';
import { fail, installFakeBridge } from '@/test/fake-bridge';
import { user } from '@/test/fixtures';
import { SELF_DELETE_MESSAGE, STARTUP_RETRY_MS, mapLegacyUsers, useAccounts } from './account';
import { useMessages } from './messages';
import { LEGACY_USERS_KEY, SESSION_LOCKED_KEY, SESSION_USER_KEY } from './session';

vi.mock('sonner', () => ({ toast: { error: vi.fn(), warning: vi.fn(), dismiss: vi.fn() } }));

const initial = useAccounts.getState();

beforeEach(() => {
  useAccounts.setState(initial, true);
  useMessages.setState({ current: null });
  sessionStorage.clear();
  localStorage.clear();
  setSessionToken(null);
  vi.mocked(toast.error).mockClear();
});

// The answer of a sign-in that opened the session `token`.
const signedIn = (token: string, overrides = {}) => ({
  ...user(overrides),
  session_token: token,
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('imports the old account list once when no account exists, then removes it', async () => {
    localStorage.setItem(
      LEGACY_USERS_KEY,
      JSON.stringify([
        { username: 'marc', displayName: 'Marc', passwordHash: 'ab', salt: 's', role: 3 },
      ]),
    );
    const fake = installFakeBridge({
      has_users: () => false,
      import_legacy_users: () => 1,
      list_users: () => [user({ id: 'u-9', username: 'marc', display_name: 'Marc' })],
    });
    await useAccounts.getState().start();
    const imported = fake.calls.find((call) => call.command === 'import_legacy_users');
    expect(imported?.args.users).toEqual([
      {
        username: 'marc',
        display_name: 'Marc',
        password_hash: 'ab',
        salt: 's',
        email: null,
        avatar_color: null,
        created_at: null,
        last_login_at: null,
        role: 'admin',
      },
    ]);
    expect(localStorage.getItem(LEGACY_USERS_KEY)).toBeNull();
    expect(useMessages.getState().current).toMatchObject({
      title: '1 compte(s) repris',
      description: 'Leur mot de passe sera renforcé automatiquement à la première connexion.',
    });
    const state = useAccounts.getState();
    expect(state).toMatchObject({ ready: true, hasUsers: true, currentUser: null });
    expect(state.users).toHaveLength(1);
  });

  it('keeps the old list when nothing was imported, and never imports when accounts exist', async () => {
    localStorage.setItem(LEGACY_USERS_KEY, JSON.stringify([{ username: 'marc' }]));
    let fake = installFakeBridge({
      has_users: () => false,
      import_legacy_users: () => 0,
      list_users: () => [],
    });
    await useAccounts.getState().start();
    expect(localStorage.getItem(LEGACY_USERS_KEY)).not.toBeNull();
    expect(useAccounts.getState()).toMatchObject({ ready: true, hasUsers: false });

    fake = installFakeBridge({ has_users: () => true, list_users: () => [user()] });
    await useAccounts.getState().start();
    expect(fake.called('import_legacy_users')).toBe(0);
  });

  it('ignores a broken old list and a failing import', async () => {
    localStorage.setItem(LEGACY_USERS_KEY, '{pas du json');
    installFakeBridge({ has_users: () => false, list_users: () => [] });
    await useAccounts.getState().start();
    expect(useAccounts.getState().ready).toBe(true);

    localStorage.setItem(LEGACY_USERS_KEY, JSON.stringify([{ username: 'a', passwordHash: 'x' }]));
    installFakeBridge({
      has_users: () => false,
      import_legacy_users: fail('database', "La base de données locale a refusé l'opération."),
      list_users: () => [],
    });
    await useAccounts.getState().start();
    expect(useAccounts.getState()).toMatchObject({ ready: true, error: null });
    expect(localStorage.getItem(LEGACY_USERS_KEY)).not.toBeNull();
  });

  it('stays not ready and retries when has_users fails, instead of offering a first account', async () => {
    vi.useFakeTimers();
    const fake = installFakeBridge({
      has_users: fail('internal', 'pas encore disponible'),
      list_users: () => [user()],
    });
    await useAccounts.getState().start();
    expect(useAccounts.getState()).toMatchObject({
      ready: false,
      hasUsers: null,
      error: 'pas encore disponible',
    });
    fake.handlers.has_users = () => true;
    await vi.advanceTimersByTimeAsync(STARTUP_RETRY_MS);
    expect(useAccounts.getState()).toMatchObject({ ready: true, hasUsers: true, error: null });
  });

  it('does not take a failing list_users for "no account"', async () => {
    vi.useFakeTimers();
    installFakeBridge({ has_users: () => true, list_users: fail('database', 'refus') });
    await useAccounts.getState().start();
    expect(useAccounts.getState()).toMatchObject({ ready: true, hasUsers: true, error: 'refus' });
  });

  it('takes back the remembered account and its lock', async () => {
    sessionStorage.setItem(SESSION_USER_KEY, 'u-2');
    sessionStorage.setItem(SESSION_LOCKED_KEY, '1');
    installFakeBridge({
      has_users: () => true,
      list_users: () => [user(), user({ id: 'u-2', username: 'bob' })],
    });
    await useAccounts.getState().start();
    expect(useAccounts.getState().currentUser?.username).toBe('bob');
    expect(useAccounts.getState().locked).toBe(true);
  });

  it('forgets a remembered id that names no account', async () => {
    sessionStorage.setItem(SESSION_USER_KEY, 'gone');
    installFakeBridge({ has_users: () => true, list_users: () => [user()] });
    await useAccounts.getState().start();
    expect(useAccounts.getState().currentUser).toBeNull();
    expect(sessionStorage.getItem(SESSION_USER_KEY)).toBeNull();
  });
});

describe('account actions', () => {
  it('signs in with the identifier and code as typed, remembers the id and greets', async () => {
    sessionStorage.setItem(SESSION_LOCKED_KEY, '1');
    const anna = user();
    const fake = installFakeBridge({ login: () => signedIn('jeton-1'), list_users: () => [anna] });
    expect(await useAccounts.getState().signIn(' Anna ', ' code ')).toBe(true);
    expect(fake.calls[0]).toEqual({
      command: 'login',
      args: { payload: { username: ' Anna ', secret: ' code ' } },
    });
    expect(sessionStorage.getItem(SESSION_USER_KEY)).toBe('u-1');
    expect(sessionStorage.getItem(SESSION_LOCKED_KEY)).toBeNull();
    expect(useAccounts.getState()).toMatchObject({ locked: false, currentUser: anna });
    expect(useAccounts.getState().currentUser).not.toHaveProperty('session_token');
    expect(useMessages.getState().current?.title).toBe('Bienvenue, Anna Martin');
    // Every later call carries the session.
    expect(sessionToken()).toBe('jeton-1');
    expect(fake.calls[1]).toEqual({ command: 'list_users', args: { sessionToken: 'jeton-1' } });
  });

  it('shows a refused sign-in as a toast that the next success takes away', async () => {
    const fake = installFakeBridge({ login: fail('forbidden', 'Identifiant ou code incorrect.') });
    expect(await useAccounts.getState().signIn('anna', 'faux')).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('Connexion refusée', {
      description: 'Identifiant ou code incorrect.',
      id: 'sign-in-refused',
    });
    expect(useAccounts.getState().currentUser).toBeNull();
    expect(toast.dismiss).not.toHaveBeenCalled();

    fake.handlers.login = () => signedIn('jeton-1');
    fake.handlers.list_users = () => [user()];
    expect(await useAccounts.getState().signIn('anna', 'bon code')).toBe(true);
    expect(toast.dismiss).toHaveBeenCalledWith('sign-in-refused');
  });

  it('locks only a signed-in window, and unlocks with the account identifier', async () => {
    installFakeBridge({});
    useAccounts.getState().lock();
    expect(useAccounts.getState().locked).toBe(false);

    const anna = user();
    useAccounts.setState({ currentUser: anna, users: [anna] });
    sessionStorage.setItem(SESSION_USER_KEY, anna.id);
    setSessionToken('jeton-1');
    const fake = installFakeBridge({
      logout: () => null,
      login: fail('forbidden', 'Identifiant ou code incorrect.'),
      list_users: () => [anna],
    });
    useAccounts.getState().lock();
    expect(sessionStorage.getItem(SESSION_LOCKED_KEY)).toBe('1');
    // Locking ends the back end's session: a locked window holds none.
    expect(fake.calls).toEqual([{ command: 'logout', args: { token: 'jeton-1' } }]);
    expect(sessionToken()).toBeNull();

    expect(await useAccounts.getState().unlock('faux')).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('Déverrouillage refusé', {
      description: 'Identifiant ou code incorrect.',
      id: 'sign-in-refused',
    });
    expect(useAccounts.getState().locked).toBe(true);

    fake.handlers.login = () => signedIn('jeton-2');
    expect(await useAccounts.getState().unlock('bon code')).toBe(true);
    expect(fake.calls.at(-1)?.args).toEqual({ payload: { username: 'anna', secret: 'bon code' } });
    expect(useAccounts.getState().locked).toBe(false);
    expect(sessionStorage.getItem(SESSION_LOCKED_KEY)).toBeNull();
    expect(sessionToken()).toBe('jeton-2');
  });

  it('signs the very first account in after creating it, but not a later one', async () => {
    const anna = user();
    const fake = installFakeBridge({
      create_user: () => anna,
      list_users: () => [anna],
      login: () => signedIn('jeton-1'),
      logout: () => null,
    });
    await useAccounts
      .getState()
      .createAccount({ username: 'anna', display_name: 'Anna', role: 'admin', secret: 'abcd ' });
    expect(fake.calls.map((call) => call.command)).toEqual(['create_user', 'list_users', 'login']);
    expect(fake.calls[2]?.args).toEqual({ payload: { username: 'anna', secret: 'abcd ' } });
    expect(useAccounts.getState().currentUser?.id).toBe('u-1');
    expect(sessionToken()).toBe('jeton-1');
    expect(useMessages.getState().current).toMatchObject({
      title: 'Compte créé',
      description: 'Anna Martin',
    });

    useAccounts.getState().signOut();
    expect(fake.calls.at(-1)).toEqual({ command: 'logout', args: { token: 'jeton-1' } });
    expect(sessionToken()).toBeNull();
    const bob = user({ id: 'u-2', username: 'bob', display_name: 'Bob' });
    const later = installFakeBridge({ create_user: () => bob, list_users: () => [anna, bob] });
    await useAccounts
      .getState()
      .createAccount({ username: 'bob', display_name: 'Bob', secret: 'abcd' });
    expect(useAccounts.getState().currentUser).toBeNull();
    expect(later.called('login')).toBe(0);
  });

  it('leaves the first account signed out when its sign-in fails', async () => {
    const anna = user();
    installFakeBridge({
      create_user: () => anna,
      list_users: () => [anna],
      login: fail('internal', "Impossible d'ouvrir la session."),
    });
    await useAccounts
      .getState()
      .createAccount({ username: 'anna', display_name: 'Anna', role: 'admin', secret: 'abcd' });
    expect(useAccounts.getState()).toMatchObject({ hasUsers: true, currentUser: null });
    expect(sessionStorage.getItem(SESSION_USER_KEY)).toBeNull();
  });

  it('refuses to delete the signed-in account without calling the back end', async () => {
    const anna = user();
    const fake = installFakeBridge({ delete_user: () => null, list_users: () => [anna] });
    useAccounts.setState({ currentUser: anna });
    await expect(useAccounts.getState().deleteAccount('u-1')).rejects.toEqual({
      code: 'conflict',
      message: SELF_DELETE_MESSAGE,
    });
    expect(fake.called('delete_user')).toBe(0);
    await useAccounts.getState().deleteAccount('u-2');
    expect(fake.called('delete_user')).toBe(1);
  });

  it('signs out: forgets the id and the lock', () => {
    installFakeBridge({});
    sessionStorage.setItem(SESSION_USER_KEY, 'u-1');
    sessionStorage.setItem(SESSION_LOCKED_KEY, '1');
    useAccounts.setState({ currentUser: user(), locked: true });
    useAccounts.getState().signOut();
    expect(sessionStorage.length).toBe(0);
    expect(useAccounts.getState()).toMatchObject({ currentUser: null, locked: false });
    expect(useMessages.getState().current?.title).toBe('Session fermée');
  });
});

describe('a session the back end no longer knows', () => {
  const refused = fail('forbidden', SESSION_REQUIRED_MESSAGE);

  it('sends the window back to the sign-in screen', async () => {
    installFakeBridge({ list_backup_jobs: refused });
    sessionStorage.setItem(SESSION_USER_KEY, 'u-1');
    setSessionToken('jeton-1');
    expect(sessionStorage.getItem(SESSION_TOKEN_KEY)).toBe('jeton-1');
    useAccounts.setState({ currentUser: user() });
    await expect(api.listBackupJobs()).rejects.toEqual({
      code: 'forbidden',
      message: SESSION_REQUIRED_MESSAGE,
    });
    expect(useAccounts.getState()).toMatchObject({ currentUser: null, locked: false });
    expect(sessionStorage.length).toBe(0);
    expect(sessionToken()).toBeNull();
  });

  it('keeps a locked window locked, and ignores a refusal of a role or of a replaced session', async () => {
    const fake = installFakeBridge({ list_backup_jobs: refused });
    useAccounts.setState({ currentUser: user(), locked: true });
    await api.listBackupJobs().catch(() => undefined);
    expect(useAccounts.getState()).toMatchObject({ locked: true, currentUser: { id: 'u-1' } });

    useAccounts.setState({ locked: false });
    setSessionToken('jeton-1');
    fake.handlers.run_backup = fail('forbidden', 'Votre rôle ne permet pas cette action.');
    await api.runBackup(1).catch(() => undefined);
    expect(useAccounts.getState().currentUser).not.toBeNull();

    // An answer about the session before a new sign-in says nothing about the new one.
    fake.handlers.list_backup_jobs = () => {
      setSessionToken('jeton-2');
      throw { code: 'forbidden', message: SESSION_REQUIRED_MESSAGE };
    };
    await api.listBackupJobs().catch(() => undefined);
    expect(useAccounts.getState().currentUser).not.toBeNull();
    expect(sessionToken()).toBe('jeton-2');
  });
});

describe('old account list', () => {
  it('maps every field, defaulting what is missing or not text', () => {
    expect(
      mapLegacyUsers([
        {
          username: 'Léa',
          displayName: 'Léa D.',
          email: 'lea@example.org',
          role: 'viewer',
          avatarColor: 'bg-rose-500',
          createdAt: '2024-01-01T00:00:00Z',
          lastLoginAt: 5,
          passwordHash: 'ff',
          salt: 'x',
        },
        'not an object',
      ]),
    ).toEqual([
      {
        username: 'Léa',
        display_name: 'Léa D.',
        email: 'lea@example.org',
        role: 'viewer',
        avatar_color: 'bg-rose-500',
        created_at: '2024-01-01T00:00:00Z',
        last_login_at: null,
        password_hash: 'ff',
        salt: 'x',
      },
      {
        username: '',
        display_name: '',
        email: null,
        role: 'admin',
        avatar_color: null,
        created_at: null,
        last_login_at: null,
        password_hash: '',
        salt: '',
      },
    ]);
    expect(mapLegacyUsers({ username: 'a' })).toEqual([]);
  });
});
