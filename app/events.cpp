#include "app/events.h"

#include <exception>
#include <vector>

namespace kesto {

uint64_t EventBus::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventBus::unsubscribe(uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventBus::emit(std::string_view name, const Json& payload) const {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      targets.push_back(listener);
    }
  }
  for (const auto& listener : targets) {
    // A shell that cannot deliver one event must not break the run or task that emitted it.
    try {
      listener(name, payload);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace kesto
