// The name each file of a run takes in its store: one and the same as in the catalogue, never
// twice, never one the store's file system cannot hold or folds onto another, and never for a file
// larger than that file system can hold.
#include "core/backup_run_internal.h"

#include <algorithm>

#include "core/text_internal.h"

namespace kesto::internal {

namespace fs = std::filesystem;

// Decides whether file may be stored under name. A refusal records one failure line and returns
// nothing. The checks on the name alone and on the size come first, so that what they refuse
// leaves no folder or folded name behind to block a later file.
std::optional<std::string> BackupRun::claim(const SourceFile& file,
                                            std::optional<std::string> name) {
  // Two files with unchanged names cannot share one, since their source paths differ. Only a
  // rewritten name, such as "a\b.txt" turned into "a/b.txt", can fall on another.
  const bool kept_as_is = file.slash_path == file.relative.native();
  if (!name) {
    failures_.record(file.path.native(), kRefusedNameText);
    return std::nullopt;
  }
  if (in_version_area(*name)) {
    failures_.record(file.path.native(), kReservedNameText);
    return std::nullopt;
  }
  if (rules_.windows_names && !holds_on_windows(*name)) {
    failures_.record(file.path.native(), kUnholdableNameText);
    return std::nullopt;
  }
  // Refused before anything is written: FAT would take minutes of copying before failing.
  if (rules_.largest_file && file.size > *rules_.largest_file) {
    failures_.record(file.path.native(), kTooLargeText);
    return std::nullopt;
  }
  // A name clashes as a file already claimed, as a folder already in use, or through a parent
  // claimed as a file: "a" and "a/b" cannot both be stored.
  if (is_claimed(*name, kept_as_is) || folders_.contains(*name) ||
      !claim_folders_of(*name, kept_as_is)) {
    failures_.record(file.path.native(), internal::fill(kNameTakenText, {*name}));
    return std::nullopt;
  }
  if (auto twin = claim_folded(*name)) {
    failures_.record(file.path.native(), internal::fill(kCaseTwinText, {*twin}));
    return std::nullopt;
  }
  // Kept up to date only once is_claimed() has built it.
  if (claimed_) {
    claimed_->insert(hash_of(*name));
  }
  if (!kept_as_is) {
    rewritten_.insert(*name);
  }
  return name;
}

bool BackupRun::is_claimed(const std::string& name, bool kept_as_is) {
  if (rewritten_.contains(name)) {
    return true;
  }
  if (kept_as_is) {
    return false;
  }
  // Built when the first rewritten name asks, so a run without one hashes no names for it.
  if (!claimed_) {
    claimed_.emplace();
    for (size_t i = 0; i < catalog_.size(); ++i) {
      claimed_->insert(hash_of(catalog_.row(i).file_path));
    }
    for (const std::string& held : uncatalogued_) {
      claimed_->insert(hash_of(held));
    }
    for (const Unverified& waiting : unverified_) {
      claimed_->insert(hash_of(waiting.name));
    }
  }
  // Different names can share a hash, so a hit is confirmed by the slow exact search.
  return claimed_->contains(hash_of(name)) && holds_exactly(name);
}

bool BackupRun::holds_exactly(std::string_view name) const {
  for (size_t i = 0; i < catalog_.size(); ++i) {
    if (catalog_.row(i).file_path == name) {
      return true;
    }
  }
  return std::find(uncatalogued_.begin(), uncatalogued_.end(), name) != uncatalogued_.end() ||
         std::ranges::any_of(unverified_,
                             [&](const Unverified& waiting) { return waiting.name == name; });
}

bool BackupRun::claim_folders_of(const std::string& name, bool kept_as_is) {
  std::string_view parent = internal::split_parent(name).first;
  if (parent.empty() || parent == last_parent_) {
    return true;
  }
  std::vector<std::string_view> fresh;
  // Climbs from the deepest folder, "a/b" then "a" for "a/b/c.txt", and stops at a known one,
  // whose own parents were entered with it. Fresh folders are entered only after the whole climb,
  // so a clash leaves none behind.
  for (std::string_view folder = parent; !folder.empty();
       folder = internal::split_parent(folder).first) {
    const std::string key(folder);
    if (folders_.contains(key)) {
      break;
    }
    if (is_claimed(key, kept_as_is)) {
      return false;
    }
    fresh.push_back(folder);
  }
  for (const std::string_view folder : fresh) {
    folders_.emplace(folder);
  }
  last_parent_ = parent;
  return true;
}

std::optional<std::string> BackupRun::claim_folded(const std::string& name) {
  if (!rules_.folds_case) {
    return std::nullopt;
  }
  // emplace() keeps the first holder: after "A.txt", the name "a.txt" gets "A.txt" back as its
  // twin.
  const auto [held, added] = folded_.emplace(fold_case(name), name);
  if (added || held->second == name) {
    return std::nullopt;
  }
  return held->second;
}

std::string BackupRun::fold_case(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

bool BackupRun::holds_on_windows(std::string_view name) {
  constexpr std::string_view kForbidden = "\"*:<>?\\|";
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    // Windows drops a trailing dot or space, so "a." would land on "a".
    if (part.empty() || part.back() == '.' || part.back() == ' ') {
      return false;
    }
    for (const char c : part) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and accented
      // names would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
        return false;
      }
    }
    if (end == name.size()) {
      return true;
    }
    start = end + 1;
  }
}

}  // namespace kesto::internal
