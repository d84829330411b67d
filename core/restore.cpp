#include "core/restore.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/fs_internal.h"
#include "core/store.h"
#include "core/text_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kRuleNames = {"keep_both", "overwrite", "skip"};
constexpr int kKeepBothTries = 1000;

bool exists_no_follow(const fs::path& path) {
  return internal::stat_path(path, /*follow_links=*/false).has_value();
}

std::vector<std::string_view> significant_parts(const fs::path& path) {
  std::vector<std::string_view> parts;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".") {
      parts.push_back(part.native());
    }
  }
  return parts;
}

class Restore {
 public:
  Restore(const RestoreRequest& request, const std::atomic<bool>& cancel,
          const RestoreProgressSink& on_progress, FailureLog& failures, Env& env)
      : request_(request),
        cancel_(cancel),
        on_progress_(on_progress),
        failures_(failures),
        env_(env) {}

  void restore(const RestoreEntry& entry) {
    const auto stored = join_catalog_path(request_.store_root, entry.file_path);
    if (!stored) {
      failures_.record(entry.file_path, "chemin de catalogue refusé");
      counts_.files_missing += 1;
      return;
    }
    const auto target = join_catalog_path(request_.target_root, entry.file_path);
    if (!target) {
      failures_.record(entry.file_path, "chemin de restauration refusé");
      counts_.files_missing += 1;
      return;
    }
    if (!check_stored_copy(*stored, entry)) {
      report_progress();
      return;
    }
    fs::path chosen = *target;
    if (exists_no_follow(chosen)) {
      switch (request_.conflict) {
        case ConflictRule::skip:
          counts_.files_skipped += 1;
          report_progress();
          return;
        case ConflictRule::overwrite:
          break;
        case ConflictRule::keep_both:
          chosen = keep_both_path(chosen);
          break;
      }
    }
    std::error_code error;
    fs::create_directories(chosen.parent_path(), error);
    if (error) {
      failures_.record(chosen.parent_path().native(), error.message());
      return;
    }
    // Through a temporary file and a rename: an existing file is never left half overwritten.
    const auto copied = copy_file(*stored, chosen, /*verify=*/false, cancel_, env_);
    if (copied) {
      counts_.files_restored += 1;
      counts_.bytes_restored += *copied;
    } else {
      failures_.record(stored->native(), failure_text(copied.error()));
    }
    report_progress();
  }

  const RestoreCounts& counts() const { return counts_; }

 private:
  // True when the stored copy may be restored; otherwise counts the entry.
  bool check_stored_copy(const fs::path& stored, const RestoreEntry& entry) {
    const auto st = internal::stat_path(stored);
    if (!st || !S_ISREG(st->st_mode)) {
      counts_.files_missing += 1;
      return false;
    }
    if (!request_.verify || entry.hash_blake3.empty()) {
      return true;
    }
    const auto digest = digest_file(stored, cancel_, env_);
    if (!digest) {
      failures_.record(stored.native(), failure_text(digest.error()));
      counts_.files_missing += 1;
      return false;
    }
    if (*digest != entry.hash_blake3) {
      failures_.record(stored.native(), "le fichier sauvegardé ne correspond plus à son empreinte");
      counts_.files_corrupted += 1;
      return false;
    }
    return true;
  }

  static std::string failure_text(const FileError& error) {
    return error.kind == FileError::Kind::cancelled ? "restauration annulée" : error.text();
  }

  void report_progress() {
    if (on_progress_) {
      on_progress_(counts_);
    }
  }

  const RestoreRequest& request_;
  const std::atomic<bool>& cancel_;
  const RestoreProgressSink& on_progress_;
  FailureLog& failures_;
  Env& env_;
  RestoreCounts counts_;
};

}  // namespace

std::optional<ConflictRule> parse_conflict_rule(std::string_view text) {
  for (size_t i = 0; i < kRuleNames.size(); ++i) {
    if (text == kRuleNames[i]) {
      return static_cast<ConflictRule>(i);
    }
  }
  return std::nullopt;
}

std::string_view conflict_rule_name(ConflictRule rule) {
  return kRuleNames[static_cast<size_t>(rule)];
}

tl::expected<RestoreReport, EngineError> restore_entries(const RestoreRequest& request,
                                                         const std::atomic<bool>& cancel,
                                                         const RestoreProgressSink& on_progress,
                                                         FailureLog& failures, Env& env) {
  if (const auto st = internal::stat_path(request.store_root); !st || !S_ISDIR(st->st_mode)) {
    return tl::make_unexpected(EngineError{EngineError::SourceNotFound{request.store_root}});
  }
  if (const auto st = internal::stat_path(request.target_root); st && !S_ISDIR(st->st_mode)) {
    return tl::make_unexpected(
        EngineError{EngineError::DestinationNotDirectory{request.target_root}});
  }
  std::error_code error;
  fs::create_directories(request.target_root, error);
  if (error) {
    return tl::make_unexpected(EngineError{EngineError::Io{request.target_root, error}});
  }
  RestoreReport report;
  report.started_at = now_utc();
  Restore restore(request, cancel, on_progress, failures, env);
  for (const RestoreEntry& entry : request.entries) {
    if (cancel.load()) {
      return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
    }
    restore.restore(entry);
  }
  report.counts = restore.counts();
  report.finished_at = now_utc();
  return report;
}

fs::path keep_both_path(const fs::path& target) {
  const std::string name = internal::utf8_lossy(target.filename().native());
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  if (stem.empty()) {
    stem = "fichier";
  }
  const std::string extension = has_extension ? name.substr(dot) : std::string{};
  const fs::path parent = target.parent_path();
  for (int n = 1; n <= kKeepBothTries; ++n) {
    const std::string suffix = n == 1 ? " (restauré)" : " (restauré " + std::to_string(n) + ")";
    fs::path candidate = parent / (stem + suffix + extension);
    if (!exists_no_follow(candidate)) {
      return candidate;
    }
  }
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(now_utc()).time_since_epoch().count();
  return parent / (stem + " (restauré " + std::to_string(seconds) + ")" + extension);
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto inner = significant_parts(path);
  const auto outer = significant_parts(folder);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace kesto
