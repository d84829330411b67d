// The event bus: the back end emits named events with JSON payloads; each attached shell listens
// and forwards them to its screens. Safe from any thread; listeners are called on the emitting
// thread, outside the bus's lock, and must not block; an exception a listener throws is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "app/json.h"

namespace kesto {

namespace event_names {
inline constexpr std::string_view kBackupProgress = "backup-progress";
inline constexpr std::string_view kBackupFinished = "backup-finished";
inline constexpr std::string_view kRestoreProgress = "restore-progress";
inline constexpr std::string_view kWatchChanged = "watch-changed";
inline constexpr std::string_view kScheduledRunStarted = "scheduled-run-started";
inline constexpr std::string_view kQuitRequested = "quit-requested";
}  // namespace event_names

class EventBus {
 public:
  using Listener = std::function<void(std::string_view name, const Json& payload)>;

  // Returns an id for unsubscribe.
  uint64_t subscribe(Listener listener);
  void unsubscribe(uint64_t id);
  void emit(std::string_view name, const Json& payload) const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Listener> listeners_;
};

}  // namespace kesto
