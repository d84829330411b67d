// The destination store and the file-level routines that fill it.
//
// A job's store is its destination folder D; the stored copy of a source file with relative path R
// is D joined with R, one copy per path, always the latest. A copy is written as R + ".kesto-part"
// and renamed into place, so a reader sees either the old or the new complete copy. This module
// also holds the backup types, the catalogue records and the BLAKE3 digest.
//
// Every function is safe to call from several threads at once; the cancellation flag is only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include <tl/expected.hpp>

#include "core/catalog.h"
#include "core/env.h"
#include "core/timestamp.h"

namespace kesto {

// Suffix of a copy being written; such files are never catalogued.
inline constexpr std::string_view kPartSuffix = ".kesto-part";

enum class BackupType { full, differential, incremental, mirror };

// "full", "differential", "incremental", "mirror".
std::string_view backup_type_name(BackupType type);

// Trims white space, lower-cases ASCII letters and compares with the four names. Refusal: the
// French text "type de sauvegarde inconnu: {}" with the text as received.
tl::expected<BackupType, std::string> parse_backup_type(std::string_view text);

// Builds a base entry from the stored columns of a catalogue row: a negative size reads as 0, a
// missing or unreadable time as now (so it matches no file), a missing or unreadable digest as the
// empty digest.
BaseEntry base_entry_from_row(int64_t file_size, std::optional<std::string_view> modified_at,
                              std::optional<std::string_view> hash_blake3, int64_t version,
                              Instant now, FileMeta meta = {});

// The metadata of a file as a catalogue entry records it.
FileMeta file_meta_of(const struct stat& st);

// Joins a catalogue path onto root. "/" and "\" both separate parts; empty parts and "." parts
// after the first are passed over. Refused (nothing returned) when the path is empty, or absolute
// or rooted ("/x", "\x", "C:x", "\\server\share"), or starts with ".", or holds a ".." part, or
// has no part left.
std::optional<std::filesystem::path> join_catalog_path(const std::filesystem::path& root,
                                                       std::string_view catalog_path);

// Why a file routine did not complete.
struct FileError {
  enum class Kind { io, verification_mismatch, cancelled };
  Kind kind = Kind::io;
  std::error_code error;  // set for io
  // The failure came from writing the copy (or reading it back), not from reading the source.
  bool destination = false;

  // The platform's text of the error (io only).
  std::string text() const { return error.message(); }
  bool operator==(const FileError&) const = default;
};

// BLAKE3 digest of the whole content as 64 lower-case hexadecimal characters. Reads sequentially
// through one 256 KiB buffer; cancel is checked before the first read and after every chunk.
tl::expected<std::string, FileError> digest_file(const std::filesystem::path& path,
                                                 const std::atomic<bool>& cancel,
                                                 Env& env = system_env());

// digest_file() of a stored copy, opened without following a symbolic link and without waiting
// on a pipe or a device: a link or anything but a regular file fails (ELOOP, ENOENT) instead of
// being read.
tl::expected<std::string, FileError> digest_stored_copy(const std::filesystem::path& path,
                                                        const std::atomic<bool>& cancel,
                                                        Env& env = system_env());

// Copies source to target: creates the target's missing parent folders, writes target +
// ".kesto-part" (shortened to fit a long name) while hashing the bytes, optionally reads the
// written copy back and compares it with that digest, carries the source's modification time and
// permission bits over, then renames into place (replacing an existing file). Returns the number
// of bytes written. On every failure and on cancellation the temporary file is removed and an
// existing target is left as it was.
tl::expected<uint64_t, FileError> copy_file(const std::filesystem::path& source,
                                            const std::filesystem::path& target, bool verify,
                                            const std::atomic<bool>& cancel,
                                            Env& env = system_env());

// Whether a source file's modification time still matches the one its catalogue entry recorded.
// Times to the nanosecond are compared exactly; when either has no fraction of a second (a
// coarse file system such as FAT), they match within 2 whole seconds, fractions dropped first.
bool mtime_equal(Instant a, Instant b);

}  // namespace kesto
