#include "core/verify.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs_internal.h"
#include "core/store.h"
#include "core/versions.h"

namespace kesto {
namespace {

enum class Outcome : uint8_t { not_reached, refused, missing, replaced, intact, corrupted };

// The outcome of one entry: intact when its path or the version area holds its content. Copies
// are opened without following a link and only as regular files, so only copies without a digest
// need a stat of their own.
Outcome check(const std::filesystem::path& store_root, const RestoreEntry& entry,
              const std::atomic<bool>& cancel, Env& env) {
  const auto stored = join_catalog_path(store_root, entry.file_path);
  if (!stored) {
    return Outcome::refused;
  }
  if (entry.hash_blake3.empty()) {
    const auto st = internal::stat_path(*stored, /*follow_links=*/false);
    return st && S_ISREG(st->st_mode) ? Outcome::intact : Outcome::missing;
  }
  const ContentPlaces places = content_places(store_root, *stored, entry.file_size,
                                              entry.modified_at, Digest(entry.hash_blake3));
  bool mismatched = false;
  for (size_t i = 0; i < places.count; ++i) {
    const auto digest = digest_stored_copy(places.places[i], cancel, env);
    if (digest && *digest == entry.hash_blake3) {
      return Outcome::intact;
    }
    mismatched = mismatched || digest.has_value();
  }
  switch (places.absence(mismatched)) {
    case ContentPlaces::Absence::replaced:
      return Outcome::replaced;
    case ContentPlaces::Absence::damaged:
      return Outcome::corrupted;
    case ContentPlaces::Absence::missing:
      break;
  }
  return Outcome::missing;
}

// One reader per core, each taking the next entry: once the copies are in the page cache, hashing
// is what a verification spends its time on.
unsigned reader_count(size_t entries) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>({cores, entries, 8}));
}

// An exception on any reader stops them all and reaches the caller, as it would on one thread.
void check_all(const std::filesystem::path& store_root, const std::vector<RestoreEntry>& entries,
               const std::atomic<bool>& cancel, Env& env, std::vector<Outcome>& outcomes) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  const auto read = [&] {
    try {
      for (size_t i = next++; i < entries.size() && !cancel.load() && !failed.load(); i = next++) {
        outcomes[i] = check(store_root, entries[i], cancel, env);
      }
    } catch (...) {
      const std::lock_guard lock(thrown_mutex);
      if (!thrown) {
        thrown = std::current_exception();
      }
      failed = true;
    }
  };
  std::vector<std::thread> others;
  for (unsigned n = 1; n < reader_count(entries.size()); ++n) {
    try {
      others.emplace_back(read);
    } catch (const std::system_error&) {
      break;  // fewer readers, not none
    }
  }
  read();
  for (std::thread& other : others) {
    other.join();
  }
  if (thrown) {
    std::rethrow_exception(thrown);
  }
}

}  // namespace

VerificationReport verify_entries(const std::filesystem::path& store_root, int64_t run_id,
                                  const std::vector<RestoreEntry>& entries,
                                  const std::atomic<bool>& cancel, Env& env) {
  std::vector<Outcome> outcomes(entries.size(), Outcome::not_reached);
  check_all(store_root, entries, cancel, env, outcomes);
  // Counted in catalogue order, so that the samples are the first corrupted entries whatever
  // reader found them.
  VerificationReport report;
  report.run_id = run_id;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Outcome outcome = outcomes[i];
    if (outcome != Outcome::not_reached && outcome != Outcome::refused) {
      report.checked += 1;
    }
    switch (outcome) {
      case Outcome::not_reached:
        break;
      case Outcome::refused:
      case Outcome::missing:
        report.missing += 1;
        break;
      case Outcome::replaced:
        report.missing += 1;
        report.replaced += 1;
        break;
      case Outcome::intact:
        report.intact += 1;
        break;
      case Outcome::corrupted:
        report.corrupted += 1;
        if (report.corrupted_samples.size() < VerificationReport::kMaxSamples) {
          report.corrupted_samples.push_back(entries[i].file_path);
        }
        break;
    }
  }
  return report;
}

}  // namespace kesto
