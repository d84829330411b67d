// The one copy routine of the engine, shared by backups (into the store) and restores (into the
// target): the source is read once, its bytes hashed on their way to a temporary file in a folder
// opened beneath a RootFolder, and the caller decides from that digest whether the copy goes into
// place. What is catalogued is therefore always the digest of the bytes written.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/env.h"
#include "core/fs_internal.h"
#include "core/store.h"

namespace kesto::internal {

// A small source file read whole ahead of its copy, on another thread than the copy's: its bytes,
// their digest and the source's metadata when it was opened.
struct ReadContent {
  std::string bytes;
  std::string digest;
  struct stat source_stat {};
};

// How a restore stages its copies, unlike a backup in its own store: the temporary name carries
// the run's unique tag, so that it is nobody else's file, and a file already there under that
// name is left alone (the copy fails with EEXIST) instead of being replaced.
struct StageOptions {
  std::string_view part_tag;  // empty: part_name(name), a leftover there is replaced
  // With verify: the copy is sealed but not read back yet. It stays open, its folder held, until
  // read_back_together() reads it with the others of its batch.
  bool read_back_later = false;
  // The permission bits and modification time the copy gets instead of its source's: a restore
  // gives each file what its catalogue entry recorded.
  std::optional<uint32_t> permissions{};
  std::optional<struct timespec> modified{};
  // The copy's times are set again once it is in place (RootFolder::renames_reset_times()).
  bool retime_after_rename = false;
};

// The source opened for a copy from a store: never through a symbolic link and without waiting on
// a pipe or a device, and only when it is a regular file (ENOENT otherwise, ELOOP for a link).
tl::expected<Fd, std::error_code> open_stored_copy(const std::filesystem::path& path, Env& env);

// A complete copy under its temporary name, not yet in place. Dropping it removes the temporary
// file, so every way out of a failed or refused copy leaves nothing behind.
class StagedCopy {
 public:
  StagedCopy(int folder, std::string part, std::string name, const struct stat& source_stat)
      : folder_(folder),
        part_(std::move(part)),
        name_(std::move(name)),
        source_stat_(source_stat) {}
  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&&) = delete;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();

  uint64_t bytes() const { return bytes_; }
  // BLAKE3 of the bytes read from the source, which are the bytes written.
  const std::string& digest() const { return digest_; }
  // The source's metadata when it was opened; the copy carries its time and permission bits.
  const struct stat& source_stat() const { return source_stat_; }
  // The folder the copy is written in, and the name commit() gives it there.
  int folder() const { return folder_; }
  const std::string& name() const { return name_; }

  // Renames the copy over its name in the folder. With replace_folder, a folder standing there
  // (a stale stored entry) is removed first; otherwise that fails with EISDIR.
  tl::expected<void, FileError> commit(bool replace_folder);

 private:
  friend std::vector<std::optional<FileError>> read_back_together(std::span<StagedCopy* const>,
                                                                  const std::atomic<bool>&, Env&);
  // The end of every copy once its bytes are written: the source's permission bits and time,
  // the read-back (now, or kept for later), and the close, whose error some file systems use to
  // report a failed write.
  std::optional<FileError> seal(Fd out, bool sparse, bool verify, const StageOptions& options,
                                const std::atomic<bool>& cancel, Env& env);
  friend tl::expected<StagedCopy, FileError> stage_copy(Fd, int, const std::string&, bool,
                                                        const std::atomic<bool>&, Env&,
                                                        const StageOptions&);
  friend tl::expected<StagedCopy, FileError> stage_content(ReadContent, int, const std::string&,
                                                           bool, const std::atomic<bool>&, Env&,
                                                           const StageOptions&);
  int folder_;
  std::string part_;
  std::string name_;
  struct stat source_stat_;
  uint64_t bytes_ = 0;
  std::string digest_;
  bool done_ = false;
  // Kept for a later read-back: the copy still open, and the folder, held by a descriptor of
  // its own since the caller's may be closed before the batch is read.
  Fd out_;
  Fd held_folder_;
  bool sparse_ = false;
  // The times commit() gives the copy again after the rename, where the rename loses them.
  std::optional<std::array<struct timespec, 2>> retime_;
};

// Reads back copies staged with read_back_later, from the medium and not from the page cache,
// and compares each with the digest of what was written. The whole batch is handed to the device
// at once: writeback of every copy is started, then each is waited for until its data is on the
// device (sync_file_range) and its cached pages dropped, read-ahead of all of them is asked for,
// and then each is read. Where the file system keeps no pages of its own to drop (some FUSE file
// systems), the read comes from wherever it serves reads from. One result per copy,
// in order: nothing when it is intact. Every copy is closed; none is put in place.
std::vector<std::optional<FileError>> read_back_together(std::span<StagedCopy* const> copies,
                                                         const std::atomic<bool>& cancel, Env& env);

// Copies source into folder as part_name(name), hashing what passes, with the source's time and
// permission bits; with verify, reads the written copy back and compares. A source with holes
// gets a copy with the same holes, hashed as the zeros they read as. A file left under the
// temporary name is replaced. Errors: io (with `destination` set when the error came from
// writing), verification_mismatch, cancelled (read after every chunk).
tl::expected<StagedCopy, FileError> stage_copy(const std::filesystem::path& source, int folder,
                                               const std::string& name, bool verify,
                                               const std::atomic<bool>& cancel, Env& env,
                                               const StageOptions& options = {});
// The same from a source already open (read from its current offset, which must be its start).
tl::expected<StagedCopy, FileError> stage_copy(Fd in, int folder, const std::string& name,
                                               bool verify, const std::atomic<bool>& cancel,
                                               Env& env, const StageOptions& options);

// The largest file read_whole() takes: one chunk of the copy routine, so that the bytes reach the
// copy in the same single write.
uint64_t read_whole_limit();

// The whole content of source when it is a regular file without holes and stays within
// read_whole_limit() to its end; nothing otherwise, on any error and on cancellation. The copy
// then reads the file itself, and meets and reports the error there.
std::optional<ReadContent> read_whole(const std::filesystem::path& source,
                                      const std::atomic<bool>& cancel, Env& env);
// The same from a source already open, from its start.
std::optional<ReadContent> read_whole(Fd in, const std::atomic<bool>& cancel, Env& env);
// The same for a source at path, opened from its folder when that folder is open.
std::optional<ReadContent> read_whole(const std::string& path, FileAt at,
                                      const std::atomic<bool>& cancel, Env& env);

// digest_file() of a source at path, opened from its folder when that folder is open.
tl::expected<std::string, FileError> digest_source(const std::string& path, FileAt at,
                                                   const std::atomic<bool>& cancel, Env& env);

// stage_copy() of bytes that read_whole() took: the same temporary file, metadata and
// verification, without reading the source again.
tl::expected<StagedCopy, FileError> stage_content(ReadContent content, int folder,
                                                  const std::string& name, bool verify,
                                                  const std::atomic<bool>& cancel, Env& env,
                                                  const StageOptions& options = {});

// BLAKE3 of everything from fd's offset to its end, 256 KiB at a time; cancel is read before the
// first read and after every chunk.
tl::expected<std::string, FileError> hash_descriptor(int fd, const std::atomic<bool>& cancel,
                                                     Env& env);

// True for the errors that tell a disk or share is gone: its driver ended or the connection to
// it was lost (ENOTCONN), its device left (ENODEV), or its server forgot the file (ESTALE).
bool is_disconnection(std::error_code error);

// True for the errors that make a whole destination unusable: full (ENOSPC, EDQUOT), read-only
// (EROFS), failing (EIO) or gone (is_disconnection()). A write that meets one ends the run instead
// of becoming a line.
bool is_destination_failure(std::error_code error);

// A catalogue path in its one stored form: the parts that join_catalog_path() keeps, joined with
// "/". Nothing when join_catalog_path() refuses it.
std::optional<std::string> normal_catalog_path(std::string_view catalog_path);

}  // namespace kesto::internal
