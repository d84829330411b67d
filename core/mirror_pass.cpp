// A mirror run's pass over its store: what the source lost goes (into the version area while a kept
// point lists it), asked first when it is most of what the job holds, then the copies that waited
// for it.
#include "core/backup_run_internal.h"

#include <fcntl.h>

#include <algorithm>

namespace kesto::internal {

namespace fs = std::filesystem;

namespace {

size_t depth_of(std::string_view relative) {
  return static_cast<size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// The version area at the store's root, which no walk of the user's files enters.
bool is_version_area(const TreeEntry& entry) {
  // The whole relative path is compared, so a folder of the same name deeper in the store is
  // walked like any other.
  return entry.type == TreeEntry::Type::folder && entry.relative.native() == kVersionFolder;
}

}  // namespace

uint64_t count_stored_files(const fs::path& store) {
  uint64_t count = 0;
  internal::walk_tree(store, {.follow_links = false, .one_file_system = true},
                      [&](const TreeEntry& entry) {
                        if (is_version_area(entry)) {
                          return Visit::skip;
                        }
                        if (entry.type == TreeEntry::Type::file &&
                            !entry.relative.native().ends_with(kPartSuffix)) {
                          ++count;
                        }
                        return Visit::go_on;
                      });
  return count;
}

// Works in two phases: survey() only sorts the store's entries into the sweep, and removal starts
// once the walk is complete and the number of deletions is allowed. A refusal or a cancel during
// the walk therefore leaves the store as it was found.
tl::expected<void, EngineError> BackupRun::mirror_pass(const WalkSummary& summary) {
  unreadable_.insert(summary.unreadable.begin(), summary.unreadable.end());
  // The empty path is the root itself: with the source's root unreadable, nothing can be told to
  // be lost, so nothing is removed and the deferred copies are not made.
  if (unreadable_.contains("")) {
    return {};
  }
  catalog_.sort();
  // is_kept() does a binary search in this list for the files survey() meets, so it must be sorted
  // before the walk.
  std::sort(uncatalogued_.begin(), uncatalogued_.end());
  Sweep sweep;
  std::optional<EngineError> error;
  internal::walk_tree(store_.path(), {.follow_links = false, .one_file_system = true},
                      [&](const TreeEntry& entry) {
                        if (cancel_.load()) {
                          error = EngineError::Cancelled{};
                          return Visit::stop;
                        }
                        return survey(entry, sweep);
                      });
  if (error) {
    return tl::make_unexpected(std::move(*error));
  }
  // Files displaced earlier in the run count as well, so that 30 displaced and 30 doomed are
  // judged as 60.
  if (auto allowed = allow_deletions(sweep.doomed.size() + displaced_); !allowed) {
    return allowed;
  }
  files_left_ = sweep.left;
  for (const auto& [relative, temporary] : sweep.doomed_with_temporaries()) {
    if (cancel_.load()) {
      return cancelled();
    }
    if (auto removed = remove_swept(*relative, temporary); !removed) {
      return removed;
    }
  }
  remove_emptied_folders(sweep);
  store_.forget();
  swept_ = true;
  if (auto copied = copy_deferred(); !copied) {
    return copied;
  }
  progress_.store(counters_);
  return {};
}

// Tries only the folders above a swept file, so a folder that was already empty and lost nothing
// stays. The set holds views into the sweep's own path strings, which must not change while it is
// in use.
void BackupRun::remove_emptied_folders(Sweep& sweep) {
  std::unordered_set<std::string_view> emptied;
  for (const auto& [relative, temporary] : sweep.doomed_with_temporaries()) {
    for (std::string_view folder = internal::split_parent(*relative).first; !folder.empty();
         folder = internal::split_parent(folder).first) {
      // A folder already in the set was added together with all its parents: after "a/b/c" has
      // added "a/b" and "a", "a/b/d" stops at "a/b".
      if (!emptied.insert(folder).second) {
        break;
      }
    }
  }
  // Deepest first, since a folder can go only after its subfolders: "a/b" (depth 2) is tried
  // before "a" (depth 1).
  std::stable_sort(sweep.folders.begin(), sweep.folders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& folder : sweep.folders) {
    if (emptied.contains(folder.second)) {
      remove_empty_folder(folder.second);
    }
  }
}

// Deletes the temporary files outside the version area, without asking and without counting them
// as deleted. A failure of the destination ends the walk; a failure on one file is recorded and
// the walk goes on.
tl::expected<void, EngineError> BackupRun::remove_leftovers() {
  std::optional<EngineError> error;
  internal::walk_tree(store_.path(), {.follow_links = false, .one_file_system = true},
                      [&](const TreeEntry& entry) {
                        if (is_version_area(entry)) {
                          return Visit::skip;
                        }
                        if (entry.type != TreeEntry::Type::file ||
                            !entry.relative.native().ends_with(kPartSuffix)) {
                          return Visit::go_on;
                        }
                        if (const std::error_code failed = remove_file(entry.relative.native())) {
                          if (internal::is_destination_failure(failed)) {
                            error = destination_failed(entry.path.native(), failed).value();
                            return Visit::stop;
                          }
                          failures_.record(entry.path.native(), internal::write_error_text(failed));
                        }
                        return Visit::go_on;
                      });
  store_.forget();
  if (error) {
    return tl::make_unexpected(std::move(*error));
  }
  return {};
}

tl::expected<void, EngineError> BackupRun::copy_deferred() {
  // The list is taken out of deferred_ before the first copy, so a cancel or an error drops the
  // copies still waiting.
  for (Deferred& waiting : std::exchange(deferred_, {})) {
    if (cancel_.load()) {
      return cancelled();
    }
    if (auto done = copy(waiting.file, waiting.name, waiting.base, waiting.modified, {}); !done) {
      return done;
    }
    progress_.store(counters_);
  }
  return read_back();
}

// Decides the fate of one entry and removes nothing. The order of the tests matters: what cannot
// be judged is left out first, and temporary files are set apart before is_kept() is asked.
Visit BackupRun::survey(const TreeEntry& entry, Sweep& sweep) {
  if (entry.type == TreeEntry::Type::error) {
    failures_.record(entry.path.native(), entry.error.message());
    return Visit::go_on;
  }
  if (entry.other_volume) {
    failures_.record(entry.path.native(), kOtherVolumeText);
    return Visit::skip;
  }
  if (is_version_area(entry)) {
    return Visit::skip;
  }
  const std::string& relative = entry.relative.native();
  // The source could not be read here, so what is missing from the catalogue may still exist
  // there: the stored side is left alone, with everything below it.
  if (unreadable_.contains(relative)) {
    return Visit::skip;
  }
  if (entry.type == TreeEntry::Type::folder) {
    sweep.folders.emplace_back(depth_of(relative), relative);
  } else if (relative.ends_with(kPartSuffix)) {
    // Kept apart from doomed, so that temporary files are swept without weighing in the mass
    // deletion check.
    sweep.temporary.push_back(relative);
  } else if (is_kept(relative)) {
    // A file is doomed only if the base, the placed entries or the earlier stored names know it.
    // Anything else was not put here by the job as far as these tell, so it stays and is counted
    // as left. earlier_stored must be sorted for the search.
    return Visit::go_on;
  } else if (request_.base.find(relative) == nullptr && request_.placed.find(relative) == nullptr &&
             !std::ranges::binary_search(request_.earlier_stored, relative)) {
    sweep.left += 1;
  } else {
    sweep.doomed.push_back(relative);
  }
  return Visit::go_on;
}

tl::expected<void, EngineError> BackupRun::allow_deletions(uint64_t count) const {
  const uint64_t held = request_.base.size();
  // Passes a small number, at most half of what the base holds, or exactly the number confirmed.
  // With 100 held, 50 passes; 51 is asked about if it reaches kMassDeletion, and a confirmation of
  // 51 does not cover 52.
  if (count < kMassDeletion || count * 2 <= held || request_.confirmed_deletions == count) {
    return {};
  }
  return tl::make_unexpected(EngineError{EngineError::MassDeletion{count, held}});
}

tl::expected<void, EngineError> BackupRun::remove_swept(const std::string& relative,
                                                        bool temporary) {
  // Temporary files are unlinked directly; other files go through retire(), which may move them
  // into the version area instead. Only a destination failure is returned and ends the pass.
  if (const std::error_code failed = temporary ? remove_file(relative) : retire(store_, relative)) {
    const fs::path path = store_.path() / relative;
    if (internal::is_destination_failure(failed)) {
      return destination_failed(path, failed);
    }
    failures_.record(path.native(), internal::write_error_text(failed));
  } else if (!temporary) {
    counters_.files_deleted += 1;
    progress_.store(counters_);  // a canceled run still tells what it deleted
  }
  return {};
}

bool BackupRun::is_kept(const std::string& relative) const {
  return catalog_.contains(relative) ||
         std::binary_search(uncatalogued_.begin(), uncatalogued_.end(), relative) ||
         (rules_.folds_case && folded_.contains(fold_case(relative)));
}

std::error_code BackupRun::remove_file(const std::string& relative) {
  const auto [parent, leaf] = internal::split_parent(relative);
  const auto folder = store_.folder(parent, /*create=*/false);
  if (!folder) {
    return folder.error();
  }
  // Without AT_REMOVEDIR this never removes a folder, and a symbolic link goes itself, not what it
  // points at.
  return ::unlinkat(*folder, std::string(leaf).c_str(), 0) == 0 ? std::error_code{}
                                                                : internal::last_error();
}

void BackupRun::remove_empty_folder(const std::string& relative) {
  const auto [parent, leaf] = internal::split_parent(relative);
  if (const auto folder = store_.folder(parent, /*create=*/false)) {
    ::unlinkat(*folder, std::string(leaf).c_str(), AT_REMOVEDIR);  // fails while not empty
  }
}

}  // namespace kesto::internal
