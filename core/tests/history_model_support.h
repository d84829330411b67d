// What the history tests share: the source as a run found it (every file's bytes, permission bits
// and time), a job's kept restore points held the way the application holds them (the bases and
// lookups it gives each run, retention and the sweep of the version area), and a whole restore
// and a verification of one point compared with the source it recorded, naming every file at
// fault. Every helper belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup.h"
#include "core/restore.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/request_fixture.h"
#include "core/verify.h"
#include "core/versions.h"

namespace kesto::testing {

// The times the sources of these tests are made from, and changed from.
inline const Instant kCreatedFrom = Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 2}};
inline const Instant kChangedFrom = Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 7}};

// A tmpfs mounted on a fresh folder of a TempDir until the end of the scope, so that the flush
// ending every run and every restore (syncfs) costs nothing, whatever else the machine's disk is
// doing. Where mounting is refused (not root), the folder stays an ordinary one on the disk.
class MemoryDisk {
 public:
  explicit MemoryDisk(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    mounted_ = ::mount("kesto-test", folder_.c_str(), "tmpfs", 0, "size=512m,mode=0777") == 0;
  }
  MemoryDisk(const MemoryDisk&) = delete;
  MemoryDisk& operator=(const MemoryDisk&) = delete;
  ~MemoryDisk() {
    if (mounted_ && ::umount(folder_.c_str()) != 0) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }

  fs::path operator/(std::string_view relative) const { return folder_ / relative; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A memory disk holding a job's source, its store and a restore target.
struct HistoryDisks {
  TempDir dir;
  MemoryDisk disk{dir / "disk"};
  fs::path src = disk / "source";
  fs::path store = disk / "store";
  fs::path target = disk / "restored";
};

struct SourceFile {
  std::string content;
  uint32_t permissions = 0;  // st_mode & 07777
  Instant modified_at;
  bool operator==(const SourceFile&) const = default;
};

// Regular files by relative path (slash form).
using SourceState = std::map<std::string, SourceFile>;

inline SourceState read_state(const fs::path& root) {
  SourceState state;
  if (!fs::exists(root)) {
    return state;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + entry.path().string());
      }
      state[fs::relative(entry.path(), root).generic_string()] = {
          read_file(entry.path()), static_cast<uint32_t>(st.st_mode & 07777),
          Instant{std::chrono::seconds{st.st_mtim.tv_sec} +
                  std::chrono::nanoseconds{st.st_mtim.tv_nsec}}};
    }
  }
  return state;
}

inline std::string octal(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// How a restored file differs from what the source held, empty when it does not.
inline std::string difference(const SourceFile& restored, const SourceFile& expected) {
  std::vector<std::string> parts;
  if (restored.content != expected.content) {
    const auto [at, unused] = std::mismatch(restored.content.begin(), restored.content.end(),
                                            expected.content.begin(), expected.content.end());
    parts.push_back("bytes differ (" + std::to_string(restored.content.size()) + " restored, " +
                    std::to_string(expected.content.size()) + " expected, first difference at " +
                    std::to_string(at - restored.content.begin()) + ")");
  }
  if (restored.permissions != expected.permissions) {
    parts.push_back("permissions " + octal(restored.permissions) + " instead of " +
                    octal(expected.permissions));
  }
  if (restored.modified_at != expected.modified_at) {
    parts.push_back("time " + format_timestamp(restored.modified_at) + " instead of " +
                    format_timestamp(expected.modified_at));
  }
  std::string out;
  for (const std::string& part : parts) {
    out += (out.empty() ? "" : "; ") + part;
  }
  return out;
}

// One line per file that is missing, unexpected or different.
inline std::vector<std::string> state_differences(const SourceState& restored,
                                                  const SourceState& expected) {
  std::vector<std::string> out;
  for (const auto& [path, file] : restored) {
    const auto want = expected.find(path);
    if (want == expected.end()) {
      out.push_back("unexpected: " + path);
    } else if (const std::string what = difference(file, want->second); !what.empty()) {
      out.push_back(path + ": " + what);
    }
  }
  for (const auto& [path, file] : expected) {
    if (!restored.contains(path)) {
      out.push_back("missing: " + path);
    }
  }
  return out;
}

inline BaseEntry base_entry_of(const CatalogEntry& entry) {
  return BaseEntry{entry.file_size, entry.modified_at, entry.hash_blake3, entry.version,
                   entry.meta};
}

// A catalogue as the next run's base (or its `placed`).
inline BaseCatalog as_base(const Catalog& catalog) {
  BaseCatalog base;
  for (const auto& [path, entry] : catalog) {
    base.emplace(path, base_entry_of(entry));
  }
  return base;
}

// The entries whose stored copy is not the content they record.
inline std::vector<std::string> damaged_copies(const std::filesystem::path& store,
                                               const Catalog& catalog) {
  const std::atomic<bool> no_cancel{false};
  std::vector<std::string> damaged;
  for (const auto& [path, entry] : catalog) {
    const auto digest = digest_stored_copy(store / path, no_cancel);
    if (!digest || Digest(*digest) != entry.hash_blake3) {
      damaged.push_back(path);
    }
  }
  return damaged;
}

// A successful run: its catalogue and the source it was run on.
struct RestorePoint {
  size_t round = 0;
  BackupType type = BackupType::full;
  std::vector<CatalogEntry> entries;
  BaseCatalog catalog;
  SourceState source;
};

// A job with its kept restore points oldest first, as the application keeps them: the newest
// `kept` points, the newest full one (a differential run's base) and, while the job has no full
// point, its first one. The job's type may change between runs.
class JobHistory {
 public:
  JobHistory(BackupType type, size_t kept) : type_(type), kept_(kept) {}
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;

  void change_type(BackupType type) { type_ = type; }
  BackupType type() const { return type_; }

  // The request of the job's next run. Its older_held reads this history, which must outlive it
  // and not change while the run goes on.
  BackupRequest request(const fs::path& source, const fs::path& store) const {
    BackupRequest next = backup_request(source, store, type_);
    next.keep_versions = true;
    const RestorePoint* base = base_point();
    const RestorePoint* newest = points_.empty() ? nullptr : &points_.back();
    if (base != nullptr) {
      next.base = base->catalog;
      if (type_ == BackupType::mirror && base->type != BackupType::mirror) {
        next.earlier_stored = stored_beyond(*base);
      }
    }
    next.base_is_newest = base != nullptr && base == newest;
    if (newest != nullptr) {
      if (!next.base_is_newest) {
        next.held = newest->catalog;
      }
      next.last_run_files = newest->entries.size();
    }
    // The newest point is consulted already, as the base or as `held`.
    next.older_held = [this](std::string_view path) -> std::optional<BaseEntry> {
      for (size_t i = points_.size(); i-- > 1;) {
        if (const BaseEntry* entry = points_[i - 1].catalog.find(path)) {
          return *entry;
        }
      }
      return std::nullopt;
    };
    return next;
  }

  // Keeps the run's catalogue as the newest point; the points that leave retention go, and the
  // version area is swept of what the others do not list.
  void add(size_t round, const BackupOutcome& outcome, SourceState source, const fs::path& store) {
    RestorePoint point;
    point.round = round;
    point.type = type_;
    for (const auto& [path, entry] : outcome.catalog) {
      point.catalog.emplace(path, base_entry_of(entry));
      point.entries.push_back(entry);
    }
    point.source = std::move(source);
    points_.push_back(std::move(point));
    retire(store);
  }

  const std::vector<RestorePoint>& points() const { return points_; }
  size_t swept() const { return swept_; }

  // The distinct contents the kept points list, by digest, with their sizes.
  std::map<std::string, uint64_t> listed_contents() const {
    std::map<std::string, uint64_t> listed;
    for (const RestorePoint& point : points_) {
      for (const CatalogEntry& entry : point.entries) {
        listed[entry.hash_blake3.hex()] = entry.file_size;
      }
    }
    return listed;
  }

 private:
  const RestorePoint* newest_full() const {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
      if (it->type == BackupType::full) {
        return &*it;
      }
    }
    return nullptr;
  }

  // Full: none; differential: the newest full point, else the first point; incremental and
  // mirror: the newest point.
  const RestorePoint* base_point() const {
    if (points_.empty() || type_ == BackupType::full) {
      return nullptr;
    }
    if (type_ != BackupType::differential) {
      return &points_.back();
    }
    const RestorePoint* full = newest_full();
    return full != nullptr ? full : &points_.front();
  }

  // The paths, sorted, that the other points list and base does not.
  std::vector<std::string> stored_beyond(const RestorePoint& base) const {
    std::set<std::string> paths;
    for (const RestorePoint& point : points_) {
      for (const CatalogEntry& entry : point.entries) {
        if (&point != &base && base.catalog.find(entry.file_path) == nullptr) {
          paths.insert(entry.file_path);
        }
      }
    }
    return {paths.begin(), paths.end()};
  }

  void retire(const fs::path& store) {
    const RestorePoint* full = newest_full();
    const auto stays = [&](size_t i) {
      return i + kept_ >= points_.size() || &points_[i] == full || (full == nullptr && i == 0);
    };
    std::vector<RestorePoint> kept;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (stays(i)) {
        kept.push_back(std::move(points_[i]));
      }
    }
    const bool retired = kept.size() < points_.size();
    points_ = std::move(kept);
    if (!retired) {
      return;
    }
    const std::map<std::string, uint64_t> listed = listed_contents();
    const VersionSweep sweep =
        sweep_versions(store, [&](const Digest& digest) { return listed.contains(digest.hex()); });
    if (sweep.error) {
      throw std::runtime_error("the sweep failed: " + sweep.error.message());
    }
    swept_ += sweep.removed;
  }

  BackupType type_;
  size_t kept_;
  std::vector<RestorePoint> points_;
  size_t swept_ = 0;
};

// The point's catalogue as the application hands it to a restore or a verification.
inline std::vector<RestoreEntry> restore_entries_of(const RestorePoint& point) {
  std::vector<RestoreEntry> entries;
  for (const CatalogEntry& entry : point.entries) {
    entries.push_back(
        {entry.file_path, entry.file_size, entry.hash_blake3.hex(), entry.modified_at,
         entry.meta.known() ? std::optional(entry.meta.permissions()) : std::nullopt});
  }
  return entries;
}

// Restores the whole point into target (emptied first) and says what differs from the source the
// point's run found: the restore's own complaints, then one line per file.
inline std::vector<std::string> restore_differences(const fs::path& store, const fs::path& target,
                                                    const RestorePoint& point, bool verify = true) {
  fs::remove_all(target);
  const RestoreRequest request{.store_root = store,
                               .target_root = target,
                               .entries = restore_entries_of(point),
                               .conflict = ConflictRule::overwrite,
                               .verify = verify};
  const std::atomic<bool> no_cancel{false};
  FailureLog failures(FailureLog::Wording::restore);
  const auto report = restore_entries(request, no_cancel, nullptr, failures);
  if (!report) {
    return {"the restore ended with: " + technical_text(report.error())};
  }
  std::vector<std::string> out;
  const RestoreCounts& counts = report->counts;
  if (counts.files_restored != point.entries.size()) {
    out.push_back("restored " + std::to_string(counts.files_restored) + " of " +
                  std::to_string(point.entries.size()) + " (missing " +
                  std::to_string(counts.files_missing) + ", corrupted " +
                  std::to_string(counts.files_corrupted) + ", failed " +
                  std::to_string(counts.files_failed) + ")");
  }
  for (const std::string& line : failures.messages()) {
    out.push_back(line);
  }
  for (std::string& line : state_differences(read_state(target), point.source)) {
    out.push_back(std::move(line));
  }
  return out;
}

// What a verification of the point finds amiss, in one line; empty when every entry is intact.
inline std::string verification_complaint(const fs::path& store, const RestorePoint& point) {
  const std::atomic<bool> no_cancel{false};
  const VerificationReport report =
      verify_entries(store, /*run_id=*/0, restore_entries_of(point), no_cancel);
  if (report.intact == point.entries.size()) {
    return {};
  }
  std::string line = "verified intact " + std::to_string(report.intact) + " of " +
                     std::to_string(point.entries.size()) + " (missing " +
                     std::to_string(report.missing) + ", replaced " +
                     std::to_string(report.replaced) + ", corrupted " +
                     std::to_string(report.corrupted) + ")";
  for (const std::string& path : report.corrupted_samples) {
    line += " " + path;
  }
  return line;
}

// Every kept point verified, then restored and compared; a failure names the point, then each
// file at fault.
inline void expect_every_point_restores(const JobHistory& job, const fs::path& store,
                                        const fs::path& target) {
  const auto& points = job.points();
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_FALSE(points[i].source.empty())
        << "the point of round " << points[i].round << " has no files: the model lost its source";
    std::vector<std::string> lines = restore_differences(store, target, points[i]);
    if (std::string complaint = verification_complaint(store, points[i]); !complaint.empty()) {
      lines.insert(lines.begin(), std::move(complaint));
    }
    if (lines.empty()) {
      continue;
    }
    std::string text;
    for (size_t n = 0; n < lines.size() && n < 25; ++n) {
      text += "\n  " + lines[n];
    }
    if (lines.size() > 25) {
      text += "\n  ... and " + std::to_string(lines.size() - 25) + " more";
    }
    ADD_FAILURE() << "the point of round " << points[i].round << " (" << i + 1 << " of "
                  << points.size() << " kept) does not give its source back:" << text;
  }
  fs::remove_all(target);
}

}  // namespace kesto::testing
