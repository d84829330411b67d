// Verification of a restore point: every stored copy is read and compared with the digest that
// its catalogue entry recorded, without restoring anything. verify_entries() blocks and is meant
// for a worker thread; it reads and hashes on one thread per core (the Env is shared by them), and
// the cancellation flag may be raised from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/restore.h"

namespace kesto {

struct VerificationReport {
  static constexpr size_t kMaxSamples = 50;

  int64_t run_id = 0;
  uint64_t checked = 0;    // entries whose path the catalogue join accepted
  uint64_t intact = 0;     // stored copy matches its digest, or exists and has no digest
  uint64_t missing = 0;    // path refused, copy absent, not a regular file, or unreadable
  uint64_t corrupted = 0;  // stored copy's digest differs
  std::vector<std::string> corrupted_samples;  // file_path of the first 50 corrupted entries
  // Among missing: the stored copy at the path holds a newer content and no kept version holds
  // the entry's (versions not kept, or kept only since).
  uint64_t replaced = 0;
};

// Each entry's content is looked for at its path, then in the store's version area. Every entry
// lands in exactly one of intact, missing and corrupted. When cancel is raised the
// counts of the entries finished so far are returned; an entry whose digest the flag stopped
// counts as missing.
VerificationReport verify_entries(const std::filesystem::path& store_root, int64_t run_id,
                                  const std::vector<RestoreEntry>& entries,
                                  const std::atomic<bool>& cancel, Env& env = system_env());

}  // namespace kesto
