#include "core/backup.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs_internal.h"
#include "core/scan.h"
#include "core/walk_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using internal::TreeEntry;
using internal::Visit;

constexpr std::string_view kMismatchText = "la copie relue ne correspond pas à la source";

tl::unexpected<EngineError> cancelled() {
  return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
}

size_t depth_of(const fs::path& relative) {
  return static_cast<size_t>(std::distance(relative.begin(), relative.end()));
}

class BackupRun {
 public:
  BackupRun(const BackupRequest& request, fs::path store, const std::atomic<bool>& cancel,
            RunProgress& progress, FailureLog& failures, Env& env)
      : request_(request),
        store_(std::move(store)),
        cancel_(cancel),
        progress_(progress),
        failures_(failures),
        env_(env) {}

  tl::expected<void, EngineError> back_up(const SourceFile& file) {
    auto result = step(file);
    progress_.store(counters_);
    return result;
  }

  // Deletes from the store what this run did not see, then the folders left empty, deepest
  // first. Stored copies of entries that exist in the source but could not be read are kept: a
  // source that fails to read must never cost the user their last good copy.
  tl::expected<void, EngineError> mirror_pass(const WalkSummary& summary) {
    unreadable_.insert(summary.unreadable.begin(), summary.unreadable.end());
    if (unreadable_.contains("")) {
      return {};
    }
    std::vector<std::pair<size_t, fs::path>> folders;  // depth, path
    bool stopped = false;
    internal::walk_tree(store_, {.follow_links = false, .one_file_system = true},
                        [&](const TreeEntry& entry) {
                          if (cancel_.load()) {
                            stopped = true;
                            return Visit::stop;
                          }
                          return sweep(entry, folders);
                        });
    if (stopped) {
      return cancelled();
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& folder : folders) {
      ::rmdir(folder.second.c_str());  // fails, as intended, while the folder holds anything
    }
    progress_.store(counters_);
    return {};
  }

  BackupOutcome finish() && { return BackupOutcome{counters_, std::move(catalog_), now_utc()}; }

  const RunCounters& counters() const { return counters_; }
  void set_files_filtered(uint64_t count) { counters_.files_filtered = count; }

 private:
  tl::expected<void, EngineError> step(const SourceFile& file) {
    counters_.files_scanned += 1;
    counters_.bytes_total += file.size;
    const fs::path target = store_ / file.relative;
    const BaseEntry* base = find_base(file.slash_path);
    const Instant modified = file.modified_at.value_or(now_utc());

    std::string digest;
    if (base != nullptr && base->file_size == file.size &&
        mtime_equal(base->modified_at, modified) && !request_.always_rehash) {
      digest = base->hash_blake3;
    } else {
      auto computed = digest_file(file.path, cancel_, env_);
      if (!computed) {
        if (computed.error().kind == FileError::Kind::cancelled) {
          return cancelled();
        }
        failures_.record(file.path.native(), computed.error().text());
        unreadable_.insert(file.slash_path);
        counters_.files_scanned -= 1;
        counters_.bytes_total -= file.size;
        return {};
      }
      digest = std::move(*computed);
    }
    seen_.insert(file.slash_path);

    const bool unchanged = base != nullptr && base->hash_blake3 == digest;
    int64_t version = 1;
    if (base != nullptr) {
      version = unchanged ? base->version : base->version + 1;
    }
    if (unchanged && request_.type != BackupType::full && is_intact(target, file.size)) {
      counters_.files_skipped += 1;
    } else {
      auto copied = copy_file(file.path, target, request_.verify_after_write, cancel_, env_);
      if (!copied) {
        switch (copied.error().kind) {
          case FileError::Kind::cancelled:
            return cancelled();
          case FileError::Kind::verification_mismatch:
            failures_.record(target.native(), kMismatchText);
            return {};
          case FileError::Kind::io:
            failures_.record(file.path.native(), copied.error().text());
            return {};
        }
      }
      counters_.files_copied += 1;
      counters_.bytes_copied += *copied;
    }
    catalog_.insert_or_assign(file.slash_path, CatalogEntry{file.slash_path, file.size, modified,
                                                            std::move(digest), version});
    return {};
  }

  const BaseEntry* find_base(const std::string& slash_path) const {
    if (request_.type == BackupType::full || request_.base.empty()) {
      return nullptr;
    }
    const auto found = request_.base.find(slash_path);
    return found == request_.base.end() ? nullptr : &found->second;
  }

  static bool is_intact(const fs::path& target, uint64_t size) {
    const auto st = internal::stat_path(target);
    return st && !S_ISDIR(st->st_mode) && static_cast<uint64_t>(st->st_size) == size;
  }

  // One entry of the store during the mirror pass: files not seen are removed, folders are
  // remembered for the removal of empty ones.
  Visit sweep(const TreeEntry& entry, std::vector<std::pair<size_t, fs::path>>& folders) {
    if (entry.type == TreeEntry::Type::error) {
      failures_.record(entry.path.native(), entry.error.message());
      return Visit::go_on;
    }
    const std::string slash = slash_form(entry.relative.native());
    if (unreadable_.contains(slash)) {
      return Visit::skip;
    }
    if (entry.type == TreeEntry::Type::folder) {
      folders.emplace_back(depth_of(entry.relative), entry.path);
    } else {
      remove_unseen(entry.path, slash);
    }
    return Visit::go_on;
  }

  void remove_unseen(const fs::path& path, const std::string& slash) {
    const bool temporary = slash.ends_with(kPartSuffix);
    if (!temporary && seen_.contains(slash)) {
      return;
    }
    if (::unlink(path.c_str()) != 0) {
      failures_.record(path.native(), internal::last_error().message());
    } else if (!temporary) {
      counters_.files_deleted += 1;
    }
  }

  const BackupRequest& request_;
  const fs::path store_;
  const std::atomic<bool>& cancel_;
  RunProgress& progress_;
  FailureLog& failures_;
  Env& env_;
  RunCounters counters_;
  Catalog catalog_;
  std::unordered_set<std::string> seen_;
  // Entries that exist in the source but could not be read during this run.
  std::unordered_set<std::string> unreadable_;
};

}  // namespace

void RunProgress::store(const RunCounters& counters) {
  files_scanned.store(counters.files_scanned);
  files_copied.store(counters.files_copied);
  files_skipped.store(counters.files_skipped);
  files_deleted.store(counters.files_deleted);
  bytes_copied.store(counters.bytes_copied);
  bytes_total.store(counters.bytes_total);
}

tl::expected<BackupOutcome, EngineError> backup_folder(const BackupRequest& request,
                                                       const std::atomic<bool>& cancel,
                                                       RunProgress& progress, FailureLog& failures,
                                                       Env& env) {
  auto paths = check_paths(request.source, request.destination);
  if (!paths) {
    return tl::make_unexpected(std::move(paths.error()));
  }
  const CompiledFilter filter = compile(request.filter);
  std::error_code error;
  fs::create_directories(paths->destination, error);
  if (error) {
    return tl::make_unexpected(EngineError{EngineError::Io{paths->destination, error}});
  }
  BackupRun run(request, paths->destination, cancel, progress, failures, env);
  auto walked = walk_source(paths->source, filter, request.filter.follow_symlinks, cancel, failures,
                            [&](const SourceFile& file) { return run.back_up(file); });
  if (!walked) {
    return tl::make_unexpected(std::move(walked.error()));
  }
  run.set_files_filtered(walked->files_filtered);
  if (request.type == BackupType::mirror) {
    if (auto guard =
            empty_source_guard(request.type, run.counters().files_scanned, request.base.size());
        !guard) {
      return tl::make_unexpected(std::move(guard.error()));
    }
    if (auto deleted = run.mirror_pass(*walked); !deleted) {
      return tl::make_unexpected(std::move(deleted.error()));
    }
  }
  return std::move(run).finish();
}

}  // namespace kesto
