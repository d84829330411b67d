import { Lock, MoreHorizontal, Pencil, Trash2, UserPlus } from 'lucide-react';
import { useMemo, useState } from 'react';
import { Avatar } from '@/components/ui/avatar';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { DataTable, type Column, type RowKey } from '@/components/ui/data-table';
import { MenuContent, MenuItem, MenuRoot, MenuTrigger } from '@/components/ui/menu';
import { PageHeader } from '@/components/ui/page-header';
import { Tooltip } from '@/components/ui/tooltip';
import { toCommandError } from '@/lib/bridge';
import { formatCount, formatRelative, parseInstant } from '@/lib/formats';
import { ROLE_LABELS } from '@/lib/labels';
import type { UserView } from '@/lib/types';
import { useAccounts } from '@/stores/account';
import { notify } from '@/stores/messages';
import { useRights } from '@/stores/rights';
import { AccountDialog } from './AccountDialog';

const FOOTER_NOTE =
  "Ces comptes servent à séparer les usages et à verrouiller l'écran sur un poste partagé. Ils protègent l'interface, pas les fichiers eux-mêmes : toute personne ayant accès à votre session système peut lire les dossiers sauvegardés. Les codes sont hachés en Argon2id dans la base locale, et un compte se verrouille temporairement après plusieurs échecs.";

type Editing = { account: UserView | null } | null;

const dayFormat = new Intl.DateTimeFormat('fr-FR', {
  day: '2-digit',
  month: 'short',
  year: 'numeric',
});

function shortDate(text: string): string {
  const date = parseInstant(text);
  return date ? dayFormat.format(date) : '—';
}

function accountColumns(currentId: string | undefined): Column<UserView>[] {
  return [
    {
      id: 'account',
      header: 'Compte',
      sortValue: (user) => user.display_name,
      cell: (user) => (
        <span className="flex min-w-0 items-center gap-2">
          <Avatar name={user.display_name} colour={user.avatar_color} size="sm" />
          <span className="truncate font-medium" title={user.display_name}>
            {user.display_name}
          </span>
          {user.id === currentId ? <span className="shrink-0 text-muted">(vous)</span> : null}
        </span>
      ),
    },
    {
      id: 'username',
      header: 'Identifiant',
      className: 'w-[110px] xl:w-[200px]',
      sortValue: (user) => user.username,
      cell: (user) => (
        <span className="selectable block truncate text-muted">{`@${user.username}`}</span>
      ),
    },
    {
      id: 'role',
      header: 'Rôle',
      className: 'w-[136px] xl:w-[200px]',
      sortValue: (user) => ROLE_LABELS[user.role],
      cell: (user) => (
        <span className="flex flex-wrap items-center gap-x-2 gap-y-1 py-1">
          <span className="truncate">{ROLE_LABELS[user.role]}</span>
          {user.is_locked_out ? (
            <Tooltip content={`Verrouillé ${formatRelative(user.locked_until)}`}>
              <span className="inline-flex">
                <Badge tone="warning">
                  <Lock size={11} aria-hidden />
                  Verrouillé
                </Badge>
              </span>
            </Tooltip>
          ) : null}
        </span>
      ),
    },
    {
      id: 'last-login',
      header: 'Dernière connexion',
      className: 'w-[124px] xl:w-[156px]',
      cell: (user) => (
        <span className="tabular block truncate whitespace-nowrap text-muted">
          {user.last_login_at ? formatRelative(user.last_login_at) : 'Jamais'}
        </span>
      ),
    },
    {
      id: 'created',
      header: 'Créé le',
      className: 'w-[106px]',
      cell: (user) => (
        <span className="tabular whitespace-nowrap text-muted">{shortDate(user.created_at)}</span>
      ),
    },
  ];
}

export function AccountsScreen() {
  const users = useAccounts((state) => state.users);
  const current = useAccounts((state) => state.currentUser);
  const { manageAccounts } = useRights();
  const [selected, setSelected] = useState<RowKey[]>([]);
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<UserView | null>(null);
  const [working, setWorking] = useState(false);

  const columns = useMemo(() => accountColumns(current?.id), [current?.id]);
  const chosen = users.filter((user) => selected.includes(user.id));
  const single = chosen.length === 1 ? chosen[0]! : null;

  // Deleting oneself is refused here, before anything reaches the back end.
  function askDelete(user: UserView) {
    if (user.id === current?.id) {
      useAccounts
        .getState()
        .deleteAccount(user.id)
        .catch((thrown) => notify.error('Suppression impossible', toCommandError(thrown).message));
      return;
    }
    setDeleting(user);
  }

  async function confirmDelete() {
    if (!deleting) return;
    setWorking(true);
    try {
      await useAccounts.getState().deleteAccount(deleting.id);
      notify.success('Compte supprimé', deleting.display_name);
      setSelected((keys) => keys.filter((key) => key !== deleting.id));
      setDeleting(null);
    } catch (thrown) {
      notify.error('Suppression impossible', toCommandError(thrown).message);
    } finally {
      setWorking(false);
    }
  }

  return (
    <div className="mx-auto flex h-full max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader
        title="Comptes"
        description={`${formatCount(users.length)} compte(s) sur cette machine.`}
        actions={
          manageAccounts ? (
            <>
              <Button disabled={!single} onClick={() => single && setEditing({ account: single })}>
                <Pencil size={14} aria-hidden />
                Modifier
              </Button>
              <Button
                disabled={!single || single.id === current?.id}
                onClick={() => single && askDelete(single)}
              >
                <Trash2 size={14} aria-hidden />
                Supprimer
              </Button>
              <Button variant="primary" onClick={() => setEditing({ account: null })}>
                <UserPlus size={14} aria-hidden />
                Ajouter un compte
              </Button>
            </>
          ) : null
        }
      />
      <div className="min-h-0 flex-1 overflow-auto rounded-lg border border-line bg-surface">
        <DataTable
          label="Comptes"
          rows={users}
          columns={columns}
          rowKey={(user) => user.id}
          selected={selected}
          onSelectedChange={setSelected}
          onOpen={manageAccounts ? (user) => setEditing({ account: user }) : undefined}
          onDeleteKey={
            manageAccounts
              ? (rows) => {
                  if (rows.length === 1) askDelete(rows[0]!);
                }
              : undefined
          }
          rowMenu={
            manageAccounts
              ? (user) => (
                  <MenuRoot>
                    <MenuTrigger asChild>
                      <Button
                        variant="ghost"
                        size="icon"
                        aria-label={`Actions pour ${user.display_name}`}
                      >
                        <MoreHorizontal size={16} aria-hidden />
                      </Button>
                    </MenuTrigger>
                    <MenuContent align="end" label={`Actions pour ${user.display_name}`}>
                      <MenuItem
                        icon={<Pencil size={14} />}
                        onSelect={() => setEditing({ account: user })}
                      >
                        Modifier
                      </MenuItem>
                      <MenuItem
                        icon={<Trash2 size={14} />}
                        disabled={user.id === current?.id}
                        onSelect={() => askDelete(user)}
                      >
                        Supprimer
                      </MenuItem>
                    </MenuContent>
                  </MenuRoot>
                )
              : undefined
          }
        />
      </div>
      <p className="max-w-[900px] text-xs text-muted">{FOOTER_NOTE}</p>
      <AccountDialog
        open={editing !== null}
        account={editing?.account ?? null}
        onOpenChange={(open) => {
          if (!open) setEditing(null);
        }}
      />
      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(open) => {
          if (!open) setDeleting(null);
        }}
        title={`Supprimer « ${deleting?.display_name ?? ''} » ?`}
        description="Ce compte ne pourra plus ouvrir l'application. Les tâches et les sauvegardes ne sont pas affectées : elles ne dépendent d'aucun compte."
        confirmLabel="Supprimer"
        busy={working}
        onConfirm={() => void confirmDelete()}
      />
    </div>
  );
}
