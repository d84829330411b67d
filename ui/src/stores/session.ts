// What the window remembers of its session: the signed-in account and the lock, in session
// storage so that a reload keeps them and a new start of the application does not.
export const SESSION_USER_KEY = 'kesto.session.user_id';
export const SESSION_LOCKED_KEY = 'kesto.session.locked';
export const LEGACY_USERS_KEY = 'kesto_backup_users_v2';
export const SIDEBAR_KEY = 'kesto.sidebar.open';

function safely<T>(action: () => T, fallback: T): T {
  try {
    return action();
  } catch {
    return fallback;
  }
}

export const session = {
  userId: () => safely(() => sessionStorage.getItem(SESSION_USER_KEY), null),
  locked: () => safely(() => sessionStorage.getItem(SESSION_LOCKED_KEY) === '1', false),
  remember(userId: string) {
    safely(() => sessionStorage.setItem(SESSION_USER_KEY, userId), undefined);
  },
  setLocked(locked: boolean) {
    safely(
      () =>
        locked
          ? sessionStorage.setItem(SESSION_LOCKED_KEY, '1')
          : sessionStorage.removeItem(SESSION_LOCKED_KEY),
      undefined,
    );
  },
  forget() {
    safely(() => {
      sessionStorage.removeItem(SESSION_USER_KEY);
      sessionStorage.removeItem(SESSION_LOCKED_KEY);
    }, undefined);
  },
};
