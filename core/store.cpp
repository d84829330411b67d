/*
 * Turns catalogue text into backup types and store paths, and digests or copies single files.
 * join_catalog_path and normal_catalog_path both go through catalog_parts, so a path refused by
 * one is refused by the other and both see the same parts. The two digest functions differ in how
 * they open the file and then share hash_descriptor. copy_file works in two steps, staging the
 * copy beside its target and then committing it. No state is kept between calls, and file errors
 * come back as values.
 */
#include "core/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "core/copy_internal.h"
#include "core/fs_internal.h"
#include "core/text_internal.h"

namespace kesto {
namespace {

// In the order of BackupType's enumerators, because the value serves as the index both ways: 2 is
// "incremental". Reordering only one of the two lists would swap names without a compile error.
constexpr std::array<std::string_view, 4> kTypeNames = {"full", "differential", "incremental",
                                                        "mirror"};

// The parts of a catalogue path that name something, or nothing when the path is refused.
std::optional<std::vector<std::string_view>> catalog_parts(std::string_view catalog_path) {
  // A NUL byte is refused because system calls take C strings: the name would end there and mean
  // another file than the catalogue says.
  if (catalog_path.empty() || catalog_path.front() == '/' || catalog_path.front() == '\\' ||
      catalog_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  bool first = true;
  size_t pos = 0;
  // The bound is inclusive so that a trailing separator is handled like the others: "a/" gives
  // "a", then an empty part at position 2, which is passed over.
  while (pos <= catalog_path.size()) {
    size_t end = catalog_path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) {
      end = catalog_path.size();
    }
    const std::string_view part = catalog_path.substr(pos, end - pos);
    pos = end + 1;
    // Only the first part is refused for being ".": "./a" gives nothing, while "a/./b" gives "a"
    // and "b".
    if (part == "." && first) {
      return std::nullopt;
    }
    first = false;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      return std::nullopt;
    }
    parts.push_back(part);
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace

std::string_view backup_type_name(BackupType type) {
  return kTypeNames[static_cast<size_t>(type)];
}

tl::expected<BackupType, std::string> parse_backup_type(std::string_view text) {
  std::string lowered(internal::trim_white_space(text));
  // Done by hand so that the locale has no say; the bytes of multi-byte UTF-8 letters lie above
  // 0x7F and stay as they are.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (lowered == kTypeNames[i]) {
      return static_cast<BackupType>(i);
    }
  }
  return tl::make_unexpected(internal::fill("type de sauvegarde inconnu: {}", {text}));
}

BaseEntry base_entry_from_row(int64_t file_size, std::optional<std::string_view> modified_at,
                              std::optional<std::string_view> hash_blake3, int64_t version,
                              Instant now, FileMeta meta) {
  std::optional<Instant> time;
  if (modified_at) {
    time = parse_timestamp(*modified_at);
  }
  return BaseEntry{file_size < 0 ? 0 : static_cast<uint64_t>(file_size), time.value_or(now),
                   hash_blake3 ? Digest(*hash_blake3) : Digest(), version, meta};
}

FileMeta file_meta_of(const struct stat& st) {
  // The change time becomes one count of nanoseconds: 2 s and 5 ns give 2000000005. The cast comes
  // before the multiplication so that it is done in 64 bits.
  return FileMeta{static_cast<uint32_t>(st.st_mode),
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                  static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::filesystem::path> join_catalog_path(const std::filesystem::path& root,
                                                       std::string_view catalog_path) {
  const auto parts = catalog_parts(catalog_path);
  if (!parts) {
    return std::nullopt;
  }
  std::filesystem::path joined = root;
  for (const std::string_view part : *parts) {
    // A part holds no "/", so this appends; an absolute right-hand side would replace root
    // altogether.
    joined /= part;
  }
  return joined;
}

std::optional<std::string> internal::normal_catalog_path(std::string_view catalog_path) {
  const auto parts = catalog_parts(catalog_path);
  if (!parts) {
    return std::nullopt;
  }
  std::string out;
  // Enough for any result: separators and "." parts are only dropped, as when "a\.//b" becomes
  // "a/b".
  out.reserve(catalog_path.size());
  for (const std::string_view part : *parts) {
    if (!out.empty()) {
      out += '/';
    }
    out += part;
  }
  return out;
}

tl::expected<std::string, FileError> digest_file(const std::filesystem::path& path,
                                                 const std::atomic<bool>& cancel, Env& env) {
  const internal::Fd fd(env.open_file(path, O_RDONLY, 0));
  if (!fd.valid()) {
    return tl::make_unexpected(FileError{FileError::Kind::io, internal::last_error()});
  }
  return internal::hash_descriptor(fd.get(), cancel, env);
}

tl::expected<std::string, FileError> digest_stored_copy(const std::filesystem::path& path,
                                                        const std::atomic<bool>& cancel, Env& env) {
  const auto fd = internal::open_stored_copy(path, env);
  if (!fd) {
    return tl::make_unexpected(FileError{FileError::Kind::io, fd.error()});
  }
  return internal::hash_descriptor(fd->get(), cancel, env);
}

tl::expected<uint64_t, FileError> copy_file(const std::filesystem::path& source,
                                            const std::filesystem::path& target, bool verify,
                                            const std::atomic<bool>& cancel, Env& env) {
  // A bare file name has an empty parent path, which open() would refuse, so the current folder is
  // named instead.
  const std::filesystem::path parent =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  const internal::Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (error || !folder.valid()) {
    // When the folder could not be created, that error is reported rather than the one of the open
    // that failed after it.
    return tl::make_unexpected(
        FileError{FileError::Kind::io, error ? error : internal::last_error(), true});
  }
  auto staged =
      internal::stage_copy(source, folder.get(), target.filename().native(), verify, cancel, env);
  if (!staged) {
    return tl::make_unexpected(staged.error());
  }
  if (auto done = staged->commit(/*replace_folder=*/false); !done) {
    return tl::make_unexpected(done.error());
  }
  return staged->bytes();
}

bool mtime_equal(Instant a, Instant b) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // One side without a fraction is enough to compare loosely: 10.9 s and 12 s become 10 and 12 and
  // match, 9.9 s and 12 s become 9 and 12 and do not. With fractions on both sides, 10.9 s and
  // 11.9 s differ.
  const bool coarse = floor<seconds>(a) == a || floor<seconds>(b) == b;
  if (!coarse) {
    return a == b;
  }
  const auto difference = floor<seconds>(a) - floor<seconds>(b);
  return difference >= seconds{-2} && difference <= seconds{2};
}

}  // namespace kesto
