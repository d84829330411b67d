// The figures above the destination cards.
import type { DestinationView, PathInspection, UnregisteredFolder } from '@/lib/types';

export const NEARLY_FULL_PERCENT = 90;

export function isAccessible(destination: { status: PathInspection }): boolean {
  return destination.status.exists && destination.status.writable;
}

// The disk whose space a card shows: none for a folder that is not there, whose inspection names
// the disk above it (the system disk under an unplugged drive's mount point), not its own.
export function shownVolume(status: PathInspection) {
  return status.exists ? status.volume : null;
}

// The registered destinations are the ones declared; the folders that jobs write into outside
// them still hold copies on some volume, so their space and protected volume count as well, as
// they do in the sidebar's storage figures.
export function destinationFigures(
  destinations: DestinationView[],
  unregistered: UnregisteredFolder[] = [],
) {
  const mounts = new Set<string>();
  let available = 0;
  for (const { status } of [...destinations, ...unregistered]) {
    // Two folders on one disk share its free space: each volume counts once.
    const volume = shownVolume(status);
    if (!volume || mounts.has(volume.mount_point)) continue;
    mounts.add(volume.mount_point);
    available += volume.available_bytes;
  }
  const stored = (folders: { stored_bytes: number }[]) =>
    folders.reduce((sum, folder) => sum + folder.stored_bytes, 0);
  return {
    declared: destinations.length,
    accessible: destinations.filter(isAccessible).length,
    available,
    stored: stored(destinations) + stored(unregistered),
  };
}

// The name offered when a folder outside the list is registered: its last part.
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((part) => part !== '');
  return parts.at(-1) ?? path;
}
