#include "core/verify.h"

#include "core/fs_internal.h"
#include "core/store.h"

namespace kesto {

VerificationReport verify_entries(const std::filesystem::path& store_root, int64_t run_id,
                                  const std::vector<RestoreEntry>& entries,
                                  const std::atomic<bool>& cancel, Env& env) {
  VerificationReport report;
  report.run_id = run_id;
  for (const RestoreEntry& entry : entries) {
    if (cancel.load()) {
      break;
    }
    const auto stored = join_catalog_path(store_root, entry.file_path);
    if (!stored) {
      report.missing += 1;
      continue;
    }
    report.checked += 1;
    const auto st = internal::stat_path(*stored, /*follow_links=*/false);
    if (!st || !S_ISREG(st->st_mode)) {
      report.missing += 1;
      continue;
    }
    if (entry.hash_blake3.empty()) {
      report.intact += 1;
      continue;
    }
    const auto digest = digest_stored_copy(*stored, cancel, env);
    if (!digest) {
      report.missing += 1;
    } else if (*digest == entry.hash_blake3) {
      report.intact += 1;
    } else {
      report.corrupted += 1;
      if (report.corrupted_samples.size() < VerificationReport::kMaxSamples) {
        report.corrupted_samples.push_back(entry.file_path);
      }
    }
  }
  return report;
}

}  // namespace kesto
