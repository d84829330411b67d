// What the destinations screen reads. It reads again at each visit (and on its refresh button):
// the free space and the presence of each volume change without any event telling of it.
import { useQuery } from '@tanstack/react-query';
import { api } from '@/lib/api';
import { SAFETY_REFETCH_MS, destinationsQuery, invalidate, queryKeys } from '@/lib/queries';
import type { DestinationView, UnregisteredFolder } from '@/lib/types';
import { useFailureToast } from '@/stores/messages';

const NO_FOLDERS: UnregisteredFolder[] = [];

export function useDestinationsScreen(): {
  // Null until the list has been read once; empty when it could not be.
  destinations: DestinationView[] | null;
  unregistered: UnregisteredFolder[];
} {
  const listed = useQuery({ ...destinationsQuery, staleTime: 0 });
  // The folders outside the list come with the storage figures, so the screen and the sidebar
  // count the same folders.
  const storage = useQuery({
    queryKey: queryKeys.storage,
    queryFn: api.storageOverview,
    staleTime: 0,
    refetchInterval: SAFETY_REFETCH_MS,
  });
  useFailureToast('Destinations illisibles', listed.error, listed.errorUpdatedAt);
  return {
    destinations: listed.data ?? (listed.isError ? [] : null),
    unregistered: storage.data?.unregistered_folders ?? NO_FOLDERS,
  };
}

// A destination added, changed or removed: its list, the storage figures and the overview.
export function destinationsChanged() {
  return invalidate(queryKeys.destinations, queryKeys.storage, queryKeys.overview, queryKeys.jobs);
}

export function reloadDestinations() {
  return invalidate(queryKeys.destinations, queryKeys.storage);
}
