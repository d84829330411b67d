// What the signed-in account's role lets it do on the screens.
import type { Role } from '@/lib/types';
import { useAccounts } from './account';

export interface Rights {
  // Running, stopping, creating, changing, deleting, enabling or watching jobs.
  operate: boolean;
  manageAccounts: boolean;
  changeSettings: boolean;
}

export function rightsOf(role: Role | null | undefined): Rights {
  return {
    operate: role === 'admin' || role === 'operator',
    manageAccounts: role === 'admin',
    changeSettings: role === 'admin',
  };
}

export function useRights(): Rights {
  return rightsOf(useAccounts((state) => state.currentUser?.role));
}

export function currentRights(): Rights {
  return rightsOf(useAccounts.getState().currentUser?.role);
}

// Why a control is not offered to the signed-in account.
export const ADMINS_ONLY = 'Réservé aux administrateurs';
export const OPERATORS_ONLY = 'Réservé aux administrateurs et aux opérateurs';
