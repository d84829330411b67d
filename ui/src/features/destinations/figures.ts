// The figures above the destination cards.
import type { DestinationView } from '@/lib/types';

export const NEARLY_FULL_PERCENT = 90;

export function isAccessible(destination: DestinationView): boolean {
  return destination.status.exists && destination.status.writable;
}

export function destinationFigures(destinations: DestinationView[]) {
  const mounts = new Set<string>();
  let available = 0;
  for (const { status } of destinations) {
    // Two folders on one disk share its free space: each volume counts once.
    if (!status.exists || !status.volume || mounts.has(status.volume.mount_point)) continue;
    mounts.add(status.volume.mount_point);
    available += status.volume.available_bytes;
  }
  return {
    declared: destinations.length,
    accessible: destinations.filter(isAccessible).length,
    available,
    stored: destinations.reduce((sum, destination) => sum + destination.stored_bytes, 0),
  };
}
