// The pending changes of one watch: counting, snapshots, clearing and the summary.
#include <unicode/unistr.h>

#include <functional>
#include <set>
#include <string_view>

#include "app/watch/watch_internal.h"

namespace kesto {

// Keeps the tally of changed paths for one watch and words it for the log. record_change adds to
// it, take_snapshot reads it for publishing, and clear_changes_before drops what predates a mark.
// Paths beyond kMaxPaths survive only as hashes, with separate counts that counts() adds back in.
// Nothing here locks, so the caller must hold the pending mutex around calls that touch
// PendingChanges.
void ChangeCounts::count(ChangeKind kind) {
  ++total;
  switch (kind) {
    case ChangeKind::created:
      ++added;
      break;
    case ChangeKind::modified:
      ++modified;
      break;
    case ChangeKind::removed:
      ++removed;
      break;
    case ChangeKind::other:
      break;
  }
}

ChangeCounts& ChangeCounts::operator+=(const ChangeCounts& other) {
  total += other.total;
  added += other.added;
  modified += other.modified;
  removed += other.removed;
  return *this;
}

ChangeCounts PendingChanges::counts() const {
  ChangeCounts all = held_counts;
  all += unheld_counts;
  return all;
}

bool record_change(PendingChanges& pending, const std::string& path, ChangeKind kind,
                   uint64_t report) {
  if (auto held = pending.paths.find(path); held != pending.paths.end()) {
    // The first kind stays, but the newer report number lets a path changed again after a mark
    // survive clearing. dirty is left alone, so a repeat publishes nothing.
    held->second.last_report = report;
    return false;
  }
  if (pending.paths.size() >= PendingChanges::kMaxPaths) {
    pending.unheld_last_report = report;
    const uint64_t hash = std::hash<std::string>{}(path);
    if (pending.unheld.contains(hash)) {
      return false;
    }
    if (pending.unheld.size() < PendingChanges::kMaxUnheld) {
      pending.unheld.insert(hash);
    }
    pending.unheld_counts.count(kind);
  } else {
    pending.paths.emplace(path, PendingChanges::Held{kind, report});
    pending.held_counts.count(kind);
  }
  pending.dirty = true;
  return true;
}

ChangeSnapshot take_snapshot(PendingChanges& pending) {
  ChangeSnapshot snapshot;
  snapshot.paths.reserve(pending.paths.size());
  for (const auto& [path, held] : pending.paths) {
    snapshot.paths.push_back(path);
  }
  // The total includes unheld paths, so it can exceed the number of paths listed.
  snapshot.counts = pending.counts();
  pending.dirty = false;
  return snapshot;
}

void clear_changes_before(PendingChanges& pending, uint64_t mark,
                          const std::vector<std::string>& kept) {
  const std::set<std::string_view> keep(kept.begin(), kept.end());
  pending.held_counts = {};
  for (auto it = pending.paths.begin(); it != pending.paths.end();) {
    // With mark 10, a path last reported at 9 goes and one at 10 stays. Survivors are recounted
    // from zero under their first kind.
    if (it->second.last_report < mark && !keep.contains(it->first)) {
      it = pending.paths.erase(it);
    } else {
      pending.held_counts.count(it->second.first_kind);
      ++it;
    }
  }
  // Hashes carry no report numbers of their own, so the unheld group is cleared whole or not at
  // all.
  if (pending.unheld_last_report < mark) {
    pending.unheld_counts = {};
    pending.unheld.clear();
  }
  pending.dirty = false;
}

std::string change_summary(const ChangeCounts& counts) {
  std::string parts;
  auto add = [&parts](uint64_t count, const char* label) {
    if (count == 0) {
      return;
    }
    parts += parts.empty() ? "" : ", ";
    parts += std::to_string(count) + label;
  };
  add(counts.added, " ajouté(s)");
  add(counts.modified, " modifié(s)");
  add(counts.removed, " supprimé(s)");
  // Changes of kind other raise only the total, which leaves no parts to list.
  if (parts.empty()) {
    return std::to_string(counts.total) + " changement(s) détecté(s)";
  }
  return std::to_string(counts.total) + " fichier(s) concerné(s) : " + parts;
}

// ICU replaces invalid UTF-8 with U+FFFD, so different raw paths can end up as the same text.
std::string path_text(std::string_view path) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<int32_t>(path.size())))
      .toUTF8String(text);
  return text;
}

}  // namespace kesto
