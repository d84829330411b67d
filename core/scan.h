// The checks on a job's two folders and the walk of its source folder.
//
// check_paths() tells whether a source and a destination can be backed up one into the other and
// resolves both; it changes nothing on disk. walk_source() walks the resolved source through the
// compiled filter and hands every accepted regular file to a callback; per-entry failures go to
// the FailureLog and the walk goes on. Both run on the caller's thread; the cancellation flag may
// be raised from any other thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/engine_error.h"
#include "core/filter.h"
#include "core/store.h"
#include "core/timestamp.h"

namespace kesto {

struct CheckedPaths {
  std::filesystem::path source;       // absolute, canonical
  std::filesystem::path destination;  // absolute, canonical up to its deepest existing folder
};

// The source must be an existing folder, the destination a folder or nothing yet, and neither may
// be the other or lie inside the other: whole path parts compared, case-sensitive, and then the
// (device, inode) of the folders on both paths, so that a bind mount is no way around. Errors:
// SourceNotFound, SourceNotDirectory, DestinationNotDirectory (these three with the paths as
// given), Io, SameSourceAndDestination, DestinationInsideSource, SourceInsideDestination.
tl::expected<CheckedPaths, EngineError> check_paths(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// A folder that may not exist yet, resolved as the checks above resolve a destination: its deepest
// existing ancestor made canonical (links followed), then the missing names appended again. A
// relative path is taken from the current folder. Error: Io when the current folder or an
// existing ancestor cannot be resolved.
tl::expected<std::filesystem::path, EngineError> resolve_destination(
    const std::filesystem::path& destination);

// A path held as its text: as cheap to build and copy as a string (a walk makes millions), read
// as a std::filesystem::path where one is needed.
class PathText {
 public:
  PathText() = default;
  PathText(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  PathText(const std::filesystem::path& path) : text_(path.native()) {}  // NOLINT

  const std::string& native() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  operator std::filesystem::path() const { return text_; }  // NOLINT
  std::filesystem::path parent_path() const { return std::filesystem::path(text_).parent_path(); }
  std::filesystem::path filename() const { return std::filesystem::path(text_).filename(); }

  // This path and name joined with one "/" (nothing is added to an empty path).
  PathText joined(std::string_view name) const;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& out, const PathText& path);

// One accepted regular file of the source.
struct SourceFile {
  PathText path;           // full path
  PathText relative;       // native path relative to the source folder
  std::string slash_path;  // slash form of relative, the catalogue's file_path
  uint64_t size = 0;
  // Modification time; nothing when the file system gives none or one before 1970.
  std::optional<Instant> modified_at;
  FileMeta meta{};  // permission bits, change time and inode when it was listed
};

struct WalkSummary {
  uint64_t files_filtered = 0;
  // Slash forms of entries that exist but could not be read: folders that could not be listed
  // ("" for the source folder itself) and entries whose metadata failed. Their stored copies must
  // be left alone.
  std::vector<std::string> unreadable;
};

// Called for each accepted file, which the handler may keep; an error (Cancelled) ends the walk
// with it.
using SourceFileHandler = std::function<tl::expected<void, EngineError>(SourceFile&&)>;

// Depth first, folders before their contents, entries in file-system order. Links are followed
// only with follow_symlinks (a loop of links becomes a failure line, and so does a link that leads
// into destination, the job's existing store, which is never walked); otherwise they are left out.
// Folders that may_enter() closes are skipped without counting; files that classify() refuses are
// counted in files_filtered; an accepted file whose name ends in ".kesto-part" is a failure line,
// since the store could not tell its copy from an unfinished one. cancel is read before every
// entry; when set the walk ends with Cancelled.
tl::expected<WalkSummary, EngineError> walk_source(
    const std::filesystem::path& root, const std::filesystem::path& destination,
    const CompiledFilter& filter, bool follow_symlinks, const std::atomic<bool>& cancel,
    FailureLog& failures, const SourceFileHandler& on_file);

// Stops a run of any type that found no file while known_files were known (an unmounted disk
// looks like an empty folder): SourceUnexpectedlyEmpty with that count. Known files are the most
// of the base catalogue's entries and the files of the job's last successful run or, for a first
// mirror run, the files already in the store.
tl::expected<void, EngineError> empty_source_guard(uint64_t files_scanned, uint64_t known_files);

}  // namespace kesto
