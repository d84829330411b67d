// The registry of folder watchers: job id → active watcher. Guarded by its own mutex, held only for
// a lookup, an insertion, a removal or a status read, and taken before a watcher's pending changes
// when both are needed. A watcher is dropped outside the lock, since dropping it waits for its
// reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kesto {

struct FolderWatcher;

class WatchRegistry {
 public:
  mutable std::mutex mutex;
  std::map<int64_t, std::shared_ptr<FolderWatcher>> watchers;  // guarded by mutex

  // Numbers every reported change, in the order reported; a run takes the next number when it
  // starts, to forget at its end only what came before it.
  std::atomic<uint64_t> change_sequence{1};
  std::atomic<uint64_t> next_serial{1};
};

}  // namespace kesto
