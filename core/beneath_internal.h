// Writing below a folder without ever leaving it.
//
// A RootFolder is opened once; every folder below it is then reached from its descriptor, never
// through a symbolic link and never above it, and files are created, renamed and removed relative
// to the descriptor of their folder. A link planted where a folder is expected (in a store or in a
// restore target, before or during the work) therefore stops the write with ELOOP instead of
// carrying it elsewhere. Backups write their store and restores their target through this layer.
//
// A RootFolder belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/fs_internal.h"
#include "core/timestamp.h"

namespace kesto::internal {

// What folder() does with something that is not a folder where a folder is needed.
enum class InTheWay {
  refuse,         // ENOTDIR (ELOOP for a link)
  replace_files,  // a regular file there is a stale stored copy: removed, the folder made
};

class RootFolder {
 public:
  // Opens path as a folder. The root itself may be reached through links: it is the user's choice.
  static tl::expected<RootFolder, std::error_code> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The folder at relative (names separated by "/", no "." or ".." parts; empty: the root),
  // reached from the root without following any link; missing folders are made when create is
  // set. The descriptor stays owned here and valid until the next call. Errors: ELOOP (a link on
  // the way), ENOTDIR (a file on the way), EXDEV (a ".." part), ENOENT, or the system's own.
  tl::expected<int, std::error_code> folder(std::string_view relative, bool create,
                                            InTheWay in_the_way = InTheWay::refuse);

  // Drops the folder that folder() keeps open; call it after removing folders.
  void forget() {
    cached_ = Fd();
    cached_relative_.clear();
  }

  // Gives the folders that folder() made since the last call the permission bits of the folders
  // at the same places below model (a source, a store), plus always_kept; folders with no
  // counterpart there, and every failure, are left as made. Folders that already existed keep
  // their own.
  void copy_folder_modes(const std::filesystem::path& model, mode_t always_kept = 0);

  // Flushes the whole file system of the root to its device (syncfs): what was written is on the
  // medium once this answers no error.
  std::error_code sync() const;

  // How finely the root's file system keeps modification times: zero when exactly, nothing when
  // its type is not known. FUSE drivers are told apart by the mount's type, or by their device's
  // format when they serve a block device.
  std::optional<std::chrono::nanoseconds> time_granularity() const;

  // Whether a file's times must be set again after it is renamed: some user-space file systems
  // (FAT through FUSE) give a renamed file the current time.
  bool renames_reset_times() const;

 private:
  RootFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // From base (the root or a folder below it), one name of relative at a time.
  // reached: the path of base below the root. Folders made on the way are noted.
  tl::expected<Fd, std::error_code> walk_down(int base, std::string reached,
                                              std::string_view relative, bool create,
                                              InTheWay in_the_way);

  std::filesystem::path path_;
  Fd fd_;
  std::string cached_relative_;
  Fd cached_;
  std::vector<std::string> made_;  // relative, parents before their children
};

// A folder held open from the start of a run, to tell later whether the disk or share under it
// went away during the run: its driver ended (a FUSE disk, a network share), it was unmounted, or
// its disk left the system. Answers from any thread.
class MediumWatch {
 public:
  explicit MediumWatch(const std::filesystem::path& folder);
  // The same for a folder already open at path (the descriptor is duplicated).
  MediumWatch(const std::filesystem::path& path, int folder);

  // Nothing while the medium still answers (or when the folder could not be opened at the start);
  // otherwise the error that tells it is gone: the folder's own (ENOTCONN for a driver that
  // ended), or ENODEV when its mount or its disk left.
  std::optional<std::error_code> gone() const;

 private:
  MediumWatch(const std::filesystem::path& path, Fd fd);

  std::filesystem::path path_;
  Fd fd_;
  std::optional<uint64_t> mount_;
  std::string device_;  // the disk's entry under /sys/dev/block, when the system lists it
};

// "a/b/c" → {"a/b", "c"}; "c" → {"", "c"}.
std::pair<std::string_view, std::string_view> split_parent(std::string_view relative);

// The names in folder, "." and ".." left out; error is set when it cannot be listed.
std::vector<std::string> names_in(int folder, std::error_code& error);

// Removes name from folder without following links: a file or a link is unlinked, a folder is
// emptied first. A folder of another file system is never entered (EBUSY).
std::error_code remove_entry(int folder, const std::string& name);

// The temporary name of a copy of name: name + ".kesto-part", with name shortened at a character
// boundary when the whole would not fit in 255 bytes.
std::string part_name(std::string_view name);
// The temporary name of one run's copy of name: name + "." + tag + ".kesto-part", name shortened
// the same way. No other run and no user's file holds it as long as tags are unique.
std::string part_name(std::string_view name, std::string_view tag);

// True when a stored copy whose modification time is stored matches a source file modified at
// source, on a file system keeping times to granularity (see RootFolder::time_granularity()).
// An unknown file system is judged by the stored time itself: a whole second means a coarse one.
bool stored_time_matches(Instant stored, Instant source,
                         std::optional<std::chrono::nanoseconds> granularity);

// The error text of a write below a root: a link on the way gets a sentence of its own.
std::string write_error_text(std::error_code error);

}  // namespace kesto::internal
