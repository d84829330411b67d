import {
  FolderInput,
  FolderPlus,
  HardDrive,
  MoreHorizontal,
  Network,
  Pencil,
  Plus,
  RefreshCw,
  Trash2,
  Usb,
} from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { cn } from '@/components/ui/cn';
import { MenuContent, MenuItem, MenuRoot, MenuTrigger } from '@/components/ui/menu';
import { PageHeader } from '@/components/ui/page-header';
import { ProgressBar } from '@/components/ui/progress';
import { Skeleton } from '@/components/ui/skeleton';
import { Tooltip } from '@/components/ui/tooltip';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import {
  formatBytes,
  formatCount,
  formatPercent,
  formatRelative,
  shortenPath,
} from '@/lib/formats';
import { DESTINATION_KIND_LABELS } from '@/lib/labels';
import { useRovingFocus } from '@/components/ui/roving';
import type {
  DestinationKind,
  DestinationView,
  PathInspection,
  UnregisteredFolder,
} from '@/lib/types';
import { useJobs } from '@/lib/queries';
import { notify } from '@/stores/messages';
import { useRights } from '@/stores/rights';
import { destinationsChanged, reloadDestinations, useDestinationsScreen } from './queries';
import { DestinationDialog, type DestinationProposal } from './DestinationDialog';
import {
  NEARLY_FULL_PERCENT,
  destinationFigures,
  folderName,
  isAccessible,
  shownVolume,
} from './figures';

const KIND_ICONS: Record<DestinationKind, typeof HardDrive> = {
  local: HardDrive,
  external: Usb,
  network: Network,
};

function Figure({ label, value, note }: { label: string; value: string; note: string }) {
  return (
    <div className="min-w-0 rounded-lg border border-line bg-surface p-4 shadow-sm">
      <p className="truncate text-[13px] text-muted">{label}</p>
      <p className="tabular mt-1 text-2xl font-semibold">{value}</p>
      <p className="mt-0.5 text-xs text-muted">{note}</p>
    </div>
  );
}

function Volume({ name, status }: { name: string; status: PathInspection }) {
  const volume = shownVolume(status);
  if (!volume) return null;
  const full = volume.used_percent >= NEARLY_FULL_PERCENT;
  return (
    <div className="flex flex-col gap-1.5">
      <ProgressBar
        value={volume.used_percent}
        tone={full ? 'danger' : 'accent'}
        label={`Espace occupé sur ${name}`}
      />
      <div className="tabular flex justify-between gap-2 text-xs">
        <span className="truncate text-muted">
          {formatBytes(volume.used_bytes)} / {formatBytes(volume.total_bytes)} ·{' '}
          {formatPercent(volume.used_percent)}
        </span>
        <span className={cn('shrink-0', full ? 'font-semibold text-danger-ink' : 'text-muted')}>
          {formatBytes(volume.available_bytes)} libres
        </span>
      </div>
    </div>
  );
}

function DestinationCard({
  destination,
  onEdit,
  onRemove,
}: {
  destination: DestinationView;
  onEdit(): void;
  onRemove(): void;
}) {
  const rights = useRights();
  const Icon = KIND_ICONS[destination.kind] ?? HardDrive;
  const { status } = destination;
  return (
    <Card className="flex flex-col gap-3 p-4" aria-label={destination.name} role="group">
      <CardHead
        icon={<Icon size={16} aria-hidden />}
        heading={<h2 className="truncate font-semibold">{destination.name}</h2>}
        path={destination.path}
      >
        {rights.operate ? (
          <MenuRoot>
            <MenuTrigger asChild>
              <Button
                variant="ghost"
                size="icon"
                data-roving
                aria-label={`Actions pour ${destination.name}`}
              >
                <MoreHorizontal size={16} aria-hidden />
              </Button>
            </MenuTrigger>
            <MenuContent align="end" label={`Actions pour ${destination.name}`}>
              <MenuItem icon={<Pencil size={14} />} onSelect={onEdit}>
                Modifier
              </MenuItem>
              <MenuItem icon={<Trash2 size={14} />} onSelect={onRemove}>
                Retirer de la liste
              </MenuItem>
            </MenuContent>
          </MenuRoot>
        ) : null}
      </CardHead>
      <div className="flex flex-wrap gap-1.5">
        <AccessBadge folder={destination} />
        <Badge tone="neutral">{DESTINATION_KIND_LABELS[destination.kind]}</Badge>
        {status.volume?.is_removable ? <Badge tone="neutral">Amovible</Badge> : null}
        <Badge tone="neutral">{formatCount(destination.job_count)} tâche(s)</Badge>
      </div>
      {status.problem ? (
        <p className="selectable text-[13px] text-danger-ink">
          {status.problem}
          {destination.last_seen_at
            ? ` Vu pour la dernière fois ${formatRelative(destination.last_seen_at)}.`
            : ''}
        </p>
      ) : null}
      <Volume name={destination.name} status={status} />
      <LastBackup at={destination.last_backup_at} stored={destination.stored_bytes} />
    </Card>
  );
}

function CardHead({
  icon,
  heading,
  path,
  children,
}: {
  icon: ReactNode;
  heading: ReactNode;
  path: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex items-start gap-3">
      <span className="mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-md bg-accent-soft text-accent-ink">
        {icon}
      </span>
      <div className="min-w-0 flex-1">
        {heading}
        <FolderPath path={path} />
      </div>
      {children}
    </div>
  );
}

// The cards of a group, whose actions are one tab stop.
function CardGrid({ children }: { children: ReactNode }) {
  const roving = useRovingFocus<HTMLDivElement>();
  return (
    <div
      ref={roving.ref}
      onKeyDown={roving.onKeyDown}
      onFocus={roving.onFocus}
      className="grid gap-4 [grid-template-columns:repeat(auto-fill,minmax(300px,1fr))]"
    >
      {children}
    </div>
  );
}

function AccessBadge({ folder }: { folder: { status: PathInspection } }) {
  const accessible = isAccessible(folder);
  return (
    <Badge tone={accessible ? 'success' : 'danger'}>
      {accessible ? 'Accessible' : 'Indisponible'}
    </Badge>
  );
}

// The full path shows on hover; keyboard and screen-reader users get it with the card.
function FolderPath({ path }: { path: string }) {
  return (
    <Tooltip content={<span className="selectable font-mono">{path}</span>}>
      <p className="selectable truncate font-mono text-xs text-muted">
        <span aria-hidden>{shortenPath(path)}</span>
        <span className="sr-only">{path}</span>
      </p>
    </Tooltip>
  );
}

function LastBackup({ at, stored }: { at: string | null; stored: number }) {
  return (
    <div className="mt-auto flex flex-wrap justify-between gap-x-3 gap-y-1 border-t border-line pt-3 text-xs text-muted">
      <span>
        {at ? `Dernière sauvegarde ${formatRelative(at)}` : 'Aucune sauvegarde vers ce support'}
      </span>
      <span className="tabular">{formatBytes(stored)} protégés</span>
    </div>
  );
}

// A folder that jobs write into without it being in the list: counted in the storage figures
// and the offline count, so shown here with the jobs that use it.
function UnregisteredCard({
  folder,
  onRegister,
}: {
  folder: UnregisteredFolder;
  onRegister(): void;
}) {
  const rights = useRights();
  const { jobs } = useJobs();
  const names = folder.job_ids.map(
    (id) => jobs.find((job) => job.id === id)?.name ?? `Tâche #${id}`,
  );
  const { status } = folder;
  return (
    <Card className="flex flex-col gap-3 p-4" aria-label={folder.path} role="group">
      <CardHead
        icon={<FolderInput size={16} aria-hidden />}
        heading={
          <h3 className="truncate font-semibold" title={names.join(', ')}>
            {names.join(', ')}
          </h3>
        }
        path={folder.path}
      />
      <div className="flex flex-wrap gap-1.5">
        <AccessBadge folder={folder} />
        {status.volume?.is_removable ? <Badge tone="neutral">Amovible</Badge> : null}
        <Badge tone="neutral">{formatCount(folder.job_ids.length)} tâche(s)</Badge>
      </div>
      {status.problem ? (
        <p className="selectable text-[13px] text-danger-ink">{status.problem}</p>
      ) : null}
      <Volume name={folder.path} status={status} />
      {rights.operate ? (
        <Button size="sm" data-roving className="self-start" onClick={onRegister}>
          <FolderPlus size={14} aria-hidden />
          Enregistrer comme destination
        </Button>
      ) : null}
      <LastBackup at={folder.last_backup_at} stored={folder.stored_bytes} />
    </Card>
  );
}

function UnregisteredFolders({
  folders,
  onRegister,
}: {
  folders: UnregisteredFolder[];
  onRegister(folder: UnregisteredFolder): void;
}) {
  if (folders.length === 0) return null;
  return (
    <section aria-labelledby="unregistered-title" className="flex flex-col gap-3">
      <div>
        <h2 id="unregistered-title" className="text-[15px] font-semibold">
          Hors destinations enregistrées
        </h2>
        <p className="text-[13px] text-muted">
          Des tâches copient vers ces dossiers sans qu'ils figurent dans la liste. Ils comptent dans
          l'espace de sauvegarde et dans les supports hors ligne.
        </p>
      </div>
      <CardGrid>
        {folders.map((folder, index) => (
          <UnregisteredCard
            key={`${index}:${folder.path}`}
            folder={folder}
            onRegister={() => onRegister(folder)}
          />
        ))}
      </CardGrid>
    </section>
  );
}

export function DestinationsScreen() {
  const rights = useRights();
  const { destinations, unregistered } = useDestinationsScreen();
  const [dialog, setDialog] = useState<{
    editing: DestinationView | null;
    proposal?: DestinationProposal;
  } | null>(null);

  const changed = () => void destinationsChanged();

  async function remove(destination: DestinationView) {
    try {
      await api.deleteDestination(destination.id);
      notify.success('Destination retirée', destination.name);
      changed();
    } catch (thrown) {
      notify.error('Suppression impossible', toCommandError(thrown).message);
    }
  }

  const add = () => setDialog({ editing: null });
  const register = (folder: UnregisteredFolder) =>
    setDialog({ editing: null, proposal: { name: folderName(folder.path), path: folder.path } });
  const figures = destinationFigures(destinations ?? [], unregistered);

  return (
    <div className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader
        title="Destinations"
        description="Les supports sur lesquels vos fichiers sont copiés. Une tâche peut aussi viser un dossier sans passer par cette liste."
        actions={
          <>
            <Button onClick={() => void reloadDestinations()}>
              <RefreshCw size={14} aria-hidden />
              Actualiser
            </Button>
            {rights.operate ? (
              <Button variant="primary" onClick={add}>
                <Plus size={15} aria-hidden />
                Ajouter
              </Button>
            ) : null}
          </>
        }
      />
      {destinations === null ? (
        <div className="flex flex-col gap-3" aria-busy="true" aria-label="Chargement">
          <Skeleton className="h-[92px]" />
          <Skeleton className="h-[200px]" />
        </div>
      ) : destinations.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed border-line px-6 py-12 text-center">
          <HardDrive size={28} aria-hidden className="text-muted" />
          <h2 className="text-[15px] font-semibold">Aucune destination enregistrée</h2>
          <p className="max-w-md text-[13px] text-muted">
            Déclarer un support permet de suivre sa place restante et de savoir immédiatement s'il
            est débranché.
          </p>
          {rights.operate ? (
            <Button variant="primary" className="mt-2" onClick={add}>
              <Plus size={15} aria-hidden />
              Ajouter une destination
            </Button>
          ) : null}
        </div>
      ) : (
        <>
          <section
            aria-label="Chiffres des destinations"
            className="grid gap-3 [grid-template-columns:repeat(auto-fit,minmax(180px,1fr))]"
          >
            <Figure
              label="Supports déclarés"
              value={formatCount(figures.declared)}
              note={`${formatCount(figures.accessible)} accessible(s) en ce moment`}
            />
            <Figure
              label="Espace libre"
              value={formatBytes(figures.available)}
              note="Cumulé sur les volumes accessibles"
            />
            <Figure
              label="Volume protégé"
              value={formatBytes(figures.stored)}
              note="Dernière sauvegarde réussie de chaque tâche"
            />
          </section>
          <CardGrid>
            {destinations.map((destination) => (
              <DestinationCard
                key={destination.id}
                destination={destination}
                onEdit={() => setDialog({ editing: destination })}
                onRemove={() => void remove(destination)}
              />
            ))}
          </CardGrid>
        </>
      )}
      {destinations !== null ? (
        <UnregisteredFolders folders={unregistered} onRegister={register} />
      ) : null}
      <DestinationDialog
        open={dialog !== null}
        editing={dialog?.editing ?? null}
        proposal={dialog?.proposal ?? null}
        onOpenChange={(open) => !open && setDialog(null)}
        onSaved={() => {
          setDialog(null);
          changed();
        }}
      />
    </div>
  );
}
