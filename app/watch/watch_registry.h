// The registry of folder watchers: job id → active watcher. Guarded by its own mutex, held only for
// a lookup or an update. Empty until folder watching arms its first watcher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kesto {

class FolderWatcher;

class WatchRegistry {
 public:
  mutable std::mutex mutex;
  std::map<int64_t, std::shared_ptr<FolderWatcher>> watchers;
};

}  // namespace kesto
