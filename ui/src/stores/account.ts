// The account store: who may use this window. Filled by the start-up sequence; the session id and
// the lock flag live in session storage (session.ts), the back end's session token in the bridge.
// Signing out and locking end the back end's session; signing in and unlocking open a new one.
import { create } from 'zustand';
import { api } from '@/lib/api';
import { formatCount } from '@/lib/formats';
import { sessionToken, setSessionLostHandler, setSessionToken, toCommandError } from '@/lib/bridge';
import type {
  CommandError,
  CreateUserRequest,
  LegacyUser,
  SignedIn,
  UpdateUserRequest,
  UserView,
} from '@/lib/types';
import { notify } from './messages';
import { LEGACY_USERS_KEY, session } from './session';

export const STARTUP_RETRY_MS = 5000;
// The one toast of a refused sign-in or unlock: a later refusal replaces it, a success removes it.
const SIGN_IN_TOAST = 'sign-in-refused';
export const SELF_DELETE_MESSAGE =
  'Vous ne pouvez pas supprimer le compte avec lequel vous êtes connecté.';

interface AccountState {
  ready: boolean;
  // The answer of has_users; null until it has answered once.
  hasUsers: boolean | null;
  users: UserView[];
  currentUser: UserView | null;
  locked: boolean;
  error: string | null;
  start(): Promise<void>;
  reload(): Promise<void>;
  signIn(username: string, secret: string): Promise<boolean>;
  signOut(): void;
  lock(): void;
  unlock(secret: string): Promise<boolean>;
  createAccount(request: CreateUserRequest): Promise<UserView>;
  updateAccount(userId: string, request: UpdateUserRequest): Promise<UserView>;
  deleteAccount(userId: string): Promise<void>;
  dismissError(): void;
}

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

// The account list of the earlier browser-only version, in the shape the import expects.
export function mapLegacyUsers(raw: unknown): LegacyUser[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((element): LegacyUser => {
    const record = (typeof element === 'object' && element !== null ? element : {}) as Record<
      string,
      unknown
    >;
    const username = text(record.username) ?? '';
    return {
      username,
      display_name: text(record.displayName) ?? username,
      password_hash: text(record.passwordHash) ?? '',
      salt: text(record.salt) ?? '',
      email: text(record.email),
      avatar_color: text(record.avatarColor),
      created_at: text(record.createdAt),
      last_login_at: text(record.lastLoginAt),
      role: text(record.role) ?? 'admin',
    };
  });
}

async function importLegacyAccounts() {
  try {
    const stored = localStorage.getItem(LEGACY_USERS_KEY);
    if (!stored) return;
    const users = mapLegacyUsers(JSON.parse(stored));
    if (users.length === 0) return;
    const count = await api.importLegacyUsers(users);
    if (count > 0) {
      localStorage.removeItem(LEGACY_USERS_KEY);
      notify.info(
        `${formatCount(count)} compte(s) repris`,
        'Leur mot de passe sera renforcé automatiquement à la première connexion.',
      );
    }
  } catch {
    // An old list that cannot be read or imported is left alone.
  }
}

function findRemembered(users: UserView[]): UserView | null {
  const id = session.userId();
  return id ? (users.find((user) => user.id === id) ?? null) : null;
}

let retryTimer: ReturnType<typeof setTimeout> | null = null;

// Keeps the session a sign-in opened; answers the account without its token.
function openSession(signedIn: SignedIn): UserView {
  const { session_token: token, ...user } = signedIn;
  setSessionToken(token);
  return user;
}

// Ends the back end's session of this window, if it holds one; the window forgets it at once.
function endSession() {
  const token = sessionToken();
  setSessionToken(null);
  if (token) void api.logout(token).catch(() => undefined);
}

export const useAccounts = create<AccountState>((set, get) => {
  const retryStart = (error: CommandError) => {
    set({ error: error.message });
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = setTimeout(() => {
      retryTimer = null;
      void get().start();
    }, STARTUP_RETRY_MS);
  };

  // The back end no longer knows this window's session: back to the sign-in screen. A locked
  // window keeps its lock screen, whose unlocking signs in again.
  setSessionLostHandler(() => {
    if (!get().currentUser || get().locked) return;
    setSessionToken(null);
    session.forget();
    set({ currentUser: null, locked: false });
  });

  const applyUsers = (users: UserView[]) => {
    const currentUser = findRemembered(users);
    if (!currentUser) session.forget();
    set({
      users,
      hasUsers: users.length > 0 || get().hasUsers === true,
      currentUser,
      locked: currentUser !== null && session.locked(),
    });
  };

  return {
    ready: false,
    hasUsers: null,
    users: [],
    currentUser: null,
    locked: false,
    error: null,

    async start() {
      let hasUsers: boolean;
      try {
        hasUsers = await api.hasUsers();
      } catch (thrown) {
        retryStart(toCommandError(thrown));
        return;
      }
      set({ hasUsers });
      if (!hasUsers) await importLegacyAccounts();
      try {
        const users = await api.listUsers();
        applyUsers(users);
        set({ error: null });
      } catch (thrown) {
        retryStart(toCommandError(thrown));
      }
      set({ ready: true });
    },

    async reload() {
      applyUsers(await api.listUsers());
    },

    async signIn(username, secret) {
      try {
        const user = openSession(await api.login({ username, secret }));
        session.remember(user.id);
        session.setLocked(false);
        set({ currentUser: user, locked: false });
        await get()
          .reload()
          .catch(() => undefined);
        // A refusal shown before this success no longer holds.
        notify.dismiss(SIGN_IN_TOAST);
        notify.success(`Bienvenue, ${user.display_name}`);
        return true;
      } catch (thrown) {
        notify.error('Connexion refusée', toCommandError(thrown).message, SIGN_IN_TOAST);
        return false;
      }
    },

    signOut() {
      endSession();
      session.forget();
      set({ currentUser: null, locked: false });
      notify.info('Session fermée');
    },

    lock() {
      if (!get().currentUser) return;
      endSession();
      session.setLocked(true);
      set({ locked: true });
    },

    async unlock(secret) {
      const user = get().currentUser;
      if (!user) return false;
      try {
        const signedIn = openSession(await api.login({ username: user.username, secret }));
        session.setLocked(false);
        set({ locked: false, currentUser: signedIn });
        notify.dismiss(SIGN_IN_TOAST);
        return true;
      } catch (thrown) {
        notify.error('Déverrouillage refusé', toCommandError(thrown).message, SIGN_IN_TOAST);
        await get()
          .reload()
          .catch(() => undefined);
        return false;
      }
    },

    async createAccount(request) {
      const created = await api.createUser(request);
      const users = await api.listUsers();
      if (users.length === 1 && users[0]) {
        // The first account signs in with the code just chosen; should that fail, the sign-in
        // screen asks for it.
        try {
          openSession(await api.login({ username: request.username, secret: request.secret }));
          session.remember(users[0].id);
          session.setLocked(false);
        } catch {
          session.forget();
        }
      }
      applyUsers(users);
      set({ hasUsers: true });
      notify.success('Compte créé', created.display_name);
      return created;
    },

    async updateAccount(userId, request) {
      const updated = await api.updateUser(userId, request);
      await get().reload();
      notify.success('Compte mis à jour', updated.display_name);
      return updated;
    },

    async deleteAccount(userId) {
      if (get().currentUser?.id === userId) {
        throw { code: 'conflict', message: SELF_DELETE_MESSAGE } satisfies CommandError;
      }
      await api.deleteUser(userId);
      await get().reload();
    },

    dismissError() {
      set({ error: null });
    },
  };
});

export const selectSignedIn = (state: AccountState) => state.currentUser !== null;
export const selectIsAdmin = (state: AccountState) => state.currentUser?.role === 'admin';
