import {
  FolderSync,
  HardDrive,
  History,
  LayoutDashboard,
  ScrollText,
  Settings,
  Users,
  type LucideIcon,
} from 'lucide-react';
import type { DashboardOverview, BackupJobView } from '@/lib/types';

export interface NavEntry {
  label: string;
  to: string;
  subtitle: string;
  icon: LucideIcon;
  badge?: (data: { overview: DashboardOverview | null; jobs: BackupJobView[] }) => number;
}

export interface NavGroup {
  label: string;
  entries: NavEntry[];
}

export const NAV_GROUPS: NavGroup[] = [
  {
    label: 'Pilotage',
    entries: [
      {
        label: 'Tableau de bord',
        to: '/',
        subtitle: "État de vos sauvegardes en un coup d'œil",
        icon: LayoutDashboard,
        badge: ({ overview }) => overview?.attention.length ?? 0,
      },
    ],
  },
  {
    label: 'Protéger',
    entries: [
      {
        label: 'Tâches',
        to: '/taches',
        subtitle: 'Sources, destinations et planification',
        icon: FolderSync,
        badge: ({ jobs }) => jobs.length,
      },
      {
        label: 'Destinations',
        to: '/destinations',
        subtitle: 'Disques et partages réseau',
        icon: HardDrive,
        badge: ({ overview }) => overview?.storage.destinations_offline ?? 0,
      },
    ],
  },
  {
    label: 'Récupérer',
    entries: [
      {
        label: 'Restauration',
        to: '/restauration',
        subtitle: "Retrouver une version antérieure d'un fichier",
        icon: History,
      },
      {
        label: 'Journal',
        to: '/journal',
        subtitle: 'Historique détaillé des opérations',
        icon: ScrollText,
        badge: ({ overview }) => overview?.failures_7d ?? 0,
      },
    ],
  },
  {
    label: 'Administrer',
    entries: [
      {
        label: 'Comptes',
        to: '/utilisateurs',
        subtitle: "Accès et verrouillage de l'écran",
        icon: Users,
      },
      {
        label: 'Réglages',
        to: '/parametres',
        subtitle: 'Filtres, planification, apparence et données',
        icon: Settings,
      },
    ],
  },
];

export function isActive(path: string, to: string): boolean {
  if (to === '/') return path === '/';
  return path === to || path.startsWith(`${to}/`);
}

export function activeEntry(path: string): NavEntry | null {
  for (const group of NAV_GROUPS) {
    for (const entry of group.entries) if (isActive(path, entry.to)) return entry;
  }
  return null;
}

// The top bar's trail for a path.
export function breadcrumb(path: string): string[] {
  if (path === '/taches/nouvelle') return ['Tâches', 'Nouvelle tâche'];
  if (/^\/taches\/[^/]+\/modifier$/.test(path)) return ['Tâches', 'Modifier'];
  const entry = activeEntry(path);
  return [entry ? entry.label : 'Kesto Backup'];
}

export const BARE_PATHS = ['/connexion', '/bienvenue'];

// Where the guards send a window, or null to stay.
export function guardTarget(
  path: string,
  state: { ready: boolean; hasUsers: boolean | null; usersCount: number; signedIn: boolean },
): string | null {
  if (!state.ready) return null;
  if (state.hasUsers === false && state.usersCount === 0) {
    return path === '/bienvenue' ? null : '/bienvenue';
  }
  // Once accounts exist the first-account form is no longer offered to someone signed out.
  if (!state.signedIn) return path === '/connexion' ? null : '/connexion';
  return BARE_PATHS.includes(path) ? '/' : null;
}
