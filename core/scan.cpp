/*
 * Validates a backup's source and destination, then walks the source tree and hands each accepted
 * regular file to a handler. check_paths() resolves links in both paths and refuses pairs that are
 * equal or nested, first by text and then by device and inode. walk_source() feeds the entries
 * found by walk_tree() to one SourceWalk, which filters them, reports failures and decides whether
 * the walk goes on, skips or stops. A cancellation or a handler's error is kept in that object
 * during the walk, and finish() returns it, or else the summary, once the walk is over.
 */
#include "core/scan.h"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "core/fs_internal.h"
#include "core/scan_internal.h"
#include "core/walk_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using internal::TreeEntry;
using internal::Visit;

tl::unexpected<EngineError> io_error(const fs::path& path, std::error_code error) {
  return tl::make_unexpected(EngineError{EngineError::Io{path, error}});
}

tl::expected<fs::path, std::error_code> real_path(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free. It
  // fails if any part of the path is missing, which is why resolve_destination() looks for an
  // existing ancestor first.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return tl::make_unexpected(internal::last_error());
  }
  return fs::path(resolved.get());
}

// "/" followed by the parts, each ".." removing the part before it.
fs::path lexical_form(const std::vector<std::string>& parts) {
  std::vector<std::string_view> kept;
  for (const std::string& part : parts) {
    if (part == "..") {
      // A ".." with nothing before it is dropped, as at the root: "a", "..", "..", "b" gives "/b".
      if (!kept.empty()) {
        kept.pop_back();
      }
    } else {
      kept.push_back(part);
    }
  }
  fs::path out = "/";
  for (std::string_view part : kept) {
    out /= part;
  }
  return out;
}

fs::path rooted(const std::vector<std::string>& parts, size_t count) {
  fs::path out = "/";
  for (size_t i = 0; i < count; ++i) {
    out /= parts[i];
  }
  return out;
}

// Whole parts, compared exactly.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  // Equal paths also count as a match, so callers that must tell equality from nesting test for it
  // first. "/data/ab" does not start with "/data/a", but an empty prefix matches every path.
  auto p = path.begin();
  for (const fs::path& part : prefix) {
    if (p == path.end() || *p != part) {
      return false;
    }
    ++p;
  }
  return true;
}

using FolderId = std::pair<dev_t, ino_t>;

// The identity of each existing folder from path up to the root, path's deepest existing folder
// first; whether path itself exists.
std::pair<std::vector<FolderId>, bool> folder_chain(const fs::path& path) {
  std::vector<FolderId> chain;
  bool whole = true;
  for (fs::path at = path;; at = at.parent_path()) {
    if (const auto st = internal::stat_path(at)) {
      chain.emplace_back(st->st_dev, st->st_ino);
    } else if (chain.empty()) {
      // Only a failure before the first folder found means that path itself is absent. For
      // "/a/b/new" with "new" missing, the chain holds "/a/b", "/a" and "/", and the flag is
      // false.
      whole = false;
    }
    if (!at.has_relative_path()) {
      return {chain, whole};
    }
  }
}

bool holds(const std::vector<FolderId>& chain, const FolderId& folder) {
  return std::find(chain.begin(), chain.end(), folder) != chain.end();
}

// The same checks by what the folders are rather than by their text, for a second name of one
// folder that no link reveals: a bind mount.
std::optional<EngineError> check_identities(const fs::path& s, const fs::path& d) {
  const auto [source_chain, source_whole] = folder_chain(s);
  const auto [destination_chain, destination_whole] = folder_chain(d);
  if (source_chain.empty() || destination_chain.empty()) {
    return std::nullopt;
  }
  // The flag matters here: for a destination still to be created, the front is only its nearest
  // existing ancestor. With source "/s" and destination "/s/new" both fronts are "/s", which is
  // nesting and is left to the next test.
  if (destination_whole && destination_chain.front() == source_chain.front()) {
    return EngineError{EngineError::SameSourceAndDestination{s}};
  }
  if (holds(destination_chain, source_chain.front())) {
    return EngineError{EngineError::DestinationInsideSource{s, d}};
  }
  // Without the flag, source "/home/u" and a missing destination "/home/new" would be refused,
  // because the front of the destination's chain would be "/home".
  if (destination_whole && holds(source_chain, destination_chain.front())) {
    return EngineError{EngineError::SourceInsideDestination{s, d}};
  }
  return std::nullopt;
}

constexpr std::string_view kIntoDestinationText =
    "ce lien mène dans la destination de la sauvegarde : il n'est pas suivi";
constexpr std::string_view kPartNameText =
    "son nom finit par .kesto-part, la marque des copies en cours d'écriture : il est laissé de "
    "côté";

// Holds the state of one walk. The filter, cancellation flag and both callbacks are kept by
// reference, so they must outlive it.
class SourceWalk {
 public:
  SourceWalk(const CompiledFilter& filter, bool follow, fs::path destination,
             const std::atomic<bool>& cancel, const internal::FailureSink& failed,
             const internal::SourceFileAtHandler& on_file)
      : filter_(filter),
        follow_(follow),
        destination_(std::move(destination)),
        cancel_(cancel),
        failed_(failed),
        on_file_(on_file) {}

  Visit visit(const TreeEntry& entry) {
    // Filtered folders leave before the link test, so an excluded folder that leads into the
    // destination is skipped without a failure.
    if (entry.type == TreeEntry::Type::folder &&
        !may_enter_in_entered_folder(filter_, slash_form(entry.relative.native()))) {
      return Visit::skip;
    }
    if (cancel_.load()) {
      error_ = EngineError::Cancelled{};
      return Visit::stop;
    }
    if (entry.type == TreeEntry::Type::error) {
      failed_(entry.path.native(), entry.error.message());
      summary_.unreadable.push_back(slash_form(entry.relative.native()));
      return Visit::go_on;
    }
    if (entry.loop) {
      failed_(entry.path.native(), "impossible de lire cette entrée");
      return Visit::go_on;
    }
    // The link target is resolved on disk only for folders reached through a link, sparing
    // ordinary folders that cost.
    if (entry.keep_out || (entry.through_link && entry.type == TreeEntry::Type::folder &&
                           leads_into_destination(entry.path))) {
      failed_(entry.path.native(), kIntoDestinationText);
      return Visit::skip;
    }
    if (entry.type != TreeEntry::Type::file) {
      return Visit::go_on;
    }
    return visit_file(entry);
  }

  // Moves the result out, so it is called once, after the walk. When an error was kept, the
  // summary gathered so far is dropped.
  tl::expected<WalkSummary, EngineError> finish() && {
    if (error_) {
      return tl::make_unexpected(std::move(*error_));
    }
    return std::move(summary_);
  }

 private:
  Visit visit_file(const TreeEntry& entry) {
    const auto metadata = entry.metadata != nullptr
                              ? tl::expected<struct stat, std::error_code>(*entry.metadata)
                              : metadata_of(entry);
    std::string slash = slash_form(entry.relative.native());
    if (!metadata) {
      failed_(entry.path.native(), metadata.error().message());
      summary_.unreadable.push_back(std::move(slash));
      return Visit::go_on;
    }
    if (!S_ISREG(metadata->st_mode)) {
      return Visit::go_on;  // replaced since it was listed
    }
    const auto size = static_cast<uint64_t>(metadata->st_size);
    // The filter comes before the temporary-name test, so an excluded .kesto-part file is counted
    // as filtered and reports no failure.
    if (classify_in_entered_folder(filter_, slash, size) != FilterVerdict::accepted) {
      ++summary_.files_filtered;
      return Visit::go_on;
    }
    if (slash.ends_with(kPartSuffix)) {
      failed_(entry.path.native(), kPartNameText);
      return Visit::go_on;
    }
    SourceFile file{entry.path,
                    entry.relative,
                    std::move(slash),
                    size,
                    internal::modification_time(*metadata),
                    file_meta_of(*metadata)};
    // The handler gets the path and also the parent's descriptor with the entry's name, both
    // borrowed from the entry. Its error ends the walk and becomes the result of finish().
    if (auto handled =
            on_file_(std::move(file), internal::FileAt{entry.parent_fd, entry.name.data()});
        !handled) {
      error_ = std::move(handled.error());
      return Visit::stop;
    }
    return Visit::go_on;
  }

  // Read from the entry's open folder when the walker still holds it.
  tl::expected<struct stat, std::error_code> metadata_of(const TreeEntry& entry) const {
    if (entry.parent_fd < 0) {
      return internal::stat_path(entry.path, follow_);
    }
    struct stat st {};
    // Looking the name up from the open folder still works if an ancestor is renamed meanwhile.
    // When links are not followed, a link is described as itself and then fails the regular-file
    // test.
    if (::fstatat(entry.parent_fd, entry.name.data(), &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) !=
        0) {
      return tl::make_unexpected(internal::last_error());
    }
    return st;
  }

  // Backing up the destination into itself would nest it one level deeper on every run.
  bool leads_into_destination(const fs::path& link) const {
    // Empty when the destination could not be resolved or links are not followed; as a prefix it
    // would match every folder.
    if (destination_.empty()) {
      return false;
    }
    const auto target = real_path(link);
    return target && starts_with(*target, destination_);
  }

  const CompiledFilter& filter_;
  const bool follow_;
  // Already resolved by realpath, so it can be compared with resolved link targets.
  const fs::path destination_;
  const std::atomic<bool>& cancel_;
  const internal::FailureSink& failed_;
  const internal::SourceFileAtHandler& on_file_;
  WalkSummary summary_;
  std::optional<EngineError> error_;
};

}  // namespace

PathText PathText::joined(std::string_view name) const {
  std::string text;
  text.reserve(text_.size() + 1 + name.size());
  text = text_;
  // Joining to an empty text gives the bare name, and a trailing slash is not doubled: "docs" and
  // "docs/" with "a.txt" both give "docs/a.txt".
  if (!text.empty() && text.back() != '/') {
    text += '/';
  }
  text += name;
  return PathText(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const PathText& path) {
  return out << fs::path(path.native());
}

// Works for a destination that does not exist yet: its deepest existing ancestor is resolved and
// the missing names are added back. If "/mnt/link" points to "/disk" and "a" is missing,
// "/mnt/link/a/b" becomes "/disk/a/b".
tl::expected<fs::path, EngineError> resolve_destination(const fs::path& destination) {
  fs::path absolute = destination;
  if (destination.is_relative()) {
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) {
      return io_error(destination, error);
    }
    absolute = cwd / destination;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : absolute.relative_path()) {
    // ".." is kept here, because after a link it means the parent of the link's target, which only
    // the disk can tell.
    if (!part.empty() && part != ".") {
      parts.push_back(part.native());
    }
  }
  std::vector<std::string_view> missing;  // nearest to the leaf first
  size_t count = parts.size();
  for (;;) {
    const fs::path candidate = rooted(parts, count);
    if (internal::stat_path(candidate)) {
      auto resolved = real_path(candidate);
      if (!resolved) {
        return io_error(candidate, resolved.error());
      }
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        *resolved /= *name;
      }
      return *resolved;
    }
    // A ".." below a missing folder cannot be resolved on disk, so the whole path is reduced as
    // text, links unresolved: "/mnt/new/../b" becomes "/mnt/b" when "new" is missing.
    if (count == 0 || parts[count - 1] == "..") {
      return lexical_form(parts);
    }
    missing.push_back(parts[count - 1]);
    --count;
  }
}

tl::expected<CheckedPaths, EngineError> check_paths(const fs::path& source,
                                                    const fs::path& destination) {
  const auto source_stat = internal::stat_path(source);
  if (!source_stat) {
    return tl::make_unexpected(EngineError{EngineError::SourceNotFound{source}});
  }
  if (!S_ISDIR(source_stat->st_mode)) {
    return tl::make_unexpected(EngineError{EngineError::SourceNotDirectory{source}});
  }
  // A missing destination passes; only an existing one that is not a folder is refused.
  if (const auto st = internal::stat_path(destination); st && !S_ISDIR(st->st_mode)) {
    return tl::make_unexpected(EngineError{EngineError::DestinationNotDirectory{destination}});
  }
  auto resolved_source = real_path(source);
  if (!resolved_source) {
    return io_error(source, resolved_source.error());
  }
  auto resolved_destination = resolve_destination(destination);
  if (!resolved_destination) {
    return tl::make_unexpected(std::move(resolved_destination.error()));
  }
  const fs::path& s = *resolved_source;
  const fs::path& d = *resolved_destination;
  // Equality goes first, since starts_with() would report equal paths as nested.
  if (s == d) {
    return tl::make_unexpected(EngineError{EngineError::SameSourceAndDestination{s}});
  }
  if (starts_with(d, s)) {
    return tl::make_unexpected(EngineError{EngineError::DestinationInsideSource{s, d}});
  }
  if (starts_with(s, d)) {
    return tl::make_unexpected(EngineError{EngineError::SourceInsideDestination{s, d}});
  }
  if (auto alias = check_identities(s, d)) {
    return tl::make_unexpected(std::move(*alias));
  }
  return CheckedPaths{s, d};
}

tl::expected<WalkSummary, EngineError> walk_source(
    const fs::path& root, const fs::path& destination, const CompiledFilter& filter,
    bool follow_symlinks, const std::atomic<bool>& cancel, FailureLog& failures,
    const SourceFileHandler& on_file) {
  return internal::walk_source(
      root, destination, filter, follow_symlinks, cancel,
      [&](std::string_view subject, std::string_view error) { failures.record(subject, error); },
      [&](SourceFile&& file, internal::FileAt) { return on_file(std::move(file)); });
}

tl::expected<WalkSummary, EngineError> internal::walk_source(
    const fs::path& root, const fs::path& destination, const CompiledFilter& filter,
    bool follow_symlinks, const std::atomic<bool>& cancel, const FailureSink& failed,
    const SourceFileAtHandler& on_file) {
  internal::WalkOptions options{.follow_links = follow_symlinks};
  fs::path resolved_destination;
  if (follow_symlinks) {
    // The destination is identified both by device and inode, for the walker, and by resolved
    // path, for SourceWalk.
    if (const auto st = internal::stat_path(destination)) {
      options.keep_out = std::pair{st->st_dev, st->st_ino};
    }
    resolved_destination = real_path(destination).value_or(fs::path{});
  }
  SourceWalk walk(filter, follow_symlinks, std::move(resolved_destination), cancel, failed,
                  on_file);
  internal::walk_tree(root, options, [&](const TreeEntry& entry) { return walk.visit(entry); });
  return std::move(walk).finish();
}

tl::expected<void, EngineError> empty_source_guard(uint64_t files_scanned, uint64_t known_files) {
  // Only a count of exactly zero is refused: 0 scanned with 250 known fails, while 1 with 250, or
  // 0 with 0, passes.
  if (files_scanned == 0 && known_files > 0) {
    return tl::make_unexpected(EngineError{EngineError::SourceUnexpectedlyEmpty{known_files}});
  }
  return {};
}

}  // namespace kesto
