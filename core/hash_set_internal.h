// A set of 64-bit hashes in one flat table: 16 bytes per member at most, where a node-based set
// of strings would take a hundred. Used as a filter in front of an exact comparison.
#pragma once

#include <cstdint>
#include <vector>

namespace kesto::internal {

class HashFilter {
 public:
  // True when the hash was not there yet.
  bool insert(uint64_t hash) {
    hash = hash == 0 ? 1 : hash;  // 0 marks an empty slot
    if (2 * (count_ + 1) > slots_.size()) {
      grow();
    }
    uint64_t& slot = slots_[slot_of(hash)];
    if (slot == hash) {
      return false;
    }
    slot = hash;
    ++count_;
    return true;
  }

  bool contains(uint64_t hash) const {
    if (slots_.empty()) {
      return false;
    }
    hash = hash == 0 ? 1 : hash;
    return slots_[slot_of(hash)] == hash;
  }

 private:
  // The slot holding hash, or the empty one where it would go.
  size_t slot_of(uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0 || slots_[at] == hash) {
        return at;
      }
    }
  }

  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
    for (const uint64_t hash : old) {
      if (hash != 0) {
        slots_[slot_of(hash)] = hash;
      }
    }
  }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

}  // namespace kesto::internal
