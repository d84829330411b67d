#include "core/store.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>

#include "core/fs_internal.h"
#include "core/text_internal.h"

namespace kesto {
namespace {

using internal::FileCloser;
using internal::last_error;

constexpr size_t kDigestChunk = 262144;

constexpr std::array<std::string_view, 4> kTypeNames = {"full", "differential", "incremental",
                                                        "mirror"};

tl::unexpected<FileError> io_error(std::error_code error) {
  return tl::make_unexpected(FileError{FileError::Kind::io, error});
}

tl::unexpected<FileError> cancelled() {
  return tl::make_unexpected(FileError{FileError::Kind::cancelled, {}});
}

std::string to_hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Writes source's content into part, a new file, with source's permission bits. Returns the
// byte count and source's metadata as it was when opened.
tl::expected<std::pair<uint64_t, struct stat>, std::error_code> write_part(
    const std::filesystem::path& source, const std::filesystem::path& part,
    const std::atomic<bool>& cancel, Env& env) {
  const int in = env.open_file(source, O_RDONLY, 0);
  if (in < 0) {
    return tl::make_unexpected(last_error());
  }
  FileCloser in_closer(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    return tl::make_unexpected(last_error());
  }
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Owner-only while it is written; a leftover temporary file that is a link is never followed.
  const int out = env.open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (out < 0) {
    return tl::make_unexpected(last_error());
  }
  FileCloser out_closer(out);
  auto copied = env.copy_content(in, out, cancel);
  if (!copied) {
    return tl::make_unexpected(copied.error());
  }
  ::fchmod(out, st.st_mode & 0777);
  if (const std::error_code error = out_closer.close_now()) {
    return tl::make_unexpected(error);
  }
  return std::pair{*copied, st};
}

// The digests of source and part are compared; nothing when they agree.
std::optional<FileError> verify_part(const std::filesystem::path& source,
                                     const std::filesystem::path& part,
                                     const std::atomic<bool>& cancel, Env& env) {
  auto source_digest = digest_file(source, cancel, env);
  if (!source_digest) {
    return source_digest.error();
  }
  auto part_digest = digest_file(part, cancel, env);
  if (!part_digest) {
    return part_digest.error();
  }
  if (*source_digest != *part_digest) {
    return FileError{FileError::Kind::verification_mismatch, {}};
  }
  return std::nullopt;
}

}  // namespace

std::string_view backup_type_name(BackupType type) {
  return kTypeNames[static_cast<size_t>(type)];
}

tl::expected<BackupType, std::string> parse_backup_type(std::string_view text) {
  std::string lowered(internal::trim_white_space(text));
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
                              std::optional<std::string> hash_blake3, int64_t version,
                              Instant now) {
  std::optional<Instant> time;
  if (modified_at) {
    time = parse_timestamp(*modified_at);
  }
  return BaseEntry{file_size < 0 ? 0 : static_cast<uint64_t>(file_size), time.value_or(now),
                   std::move(hash_blake3).value_or(std::string{}), version};
}

std::optional<std::filesystem::path> join_catalog_path(const std::filesystem::path& root,
                                                       std::string_view catalog_path) {
  if (catalog_path.empty() || catalog_path.front() == '/' || catalog_path.front() == '\\' ||
      catalog_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path joined = root;
  bool first = true;
  bool any = false;
  size_t pos = 0;
  while (pos <= catalog_path.size()) {
    size_t end = catalog_path.find_first_of("/\\", pos);
    if (end == std::string_view::npos) {
      end = catalog_path.size();
    }
    const std::string_view part = catalog_path.substr(pos, end - pos);
    pos = end + 1;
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
    joined /= part;
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return joined;
}

tl::expected<std::string, FileError> digest_file(const std::filesystem::path& path,
                                                 const std::atomic<bool>& cancel, Env& env) {
  const int fd = env.open_file(path, O_RDONLY, 0);
  if (fd < 0) {
    return io_error(last_error());
  }
  FileCloser closer(fd);
  if (cancel.load()) {
    return cancelled();
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kDigestChunk);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    const ssize_t n = env.read(fd, buffer.get(), kDigestChunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return io_error(last_error());
    }
    if (n == 0) {
      break;
    }
    blake3_hasher_update(&hasher, buffer.get(), static_cast<size_t>(n));
    if (cancel.load()) {
      return cancelled();
    }
  }
  std::array<uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return to_hex(out.data(), out.size());
}

tl::expected<uint64_t, FileError> copy_file(const std::filesystem::path& source,
                                            const std::filesystem::path& target, bool verify,
                                            const std::atomic<bool>& cancel, Env& env) {
  std::error_code error;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
      return io_error(error);
    }
  }
  std::filesystem::path part = target;
  part += kPartSuffix;
  const auto drop_part = [&] { ::unlink(part.c_str()); };

  auto written = write_part(source, part, cancel, env);
  if (!written) {
    drop_part();
    if (written.error() == std::errc::operation_canceled) {
      return cancelled();
    }
    return io_error(written.error());
  }
  const auto [bytes, source_stat] = *written;
  if (cancel.load()) {
    drop_part();
    return cancelled();
  }
  if (verify) {
    if (auto failure = verify_part(source, part, cancel, env)) {
      drop_part();
      return tl::make_unexpected(*failure);
    }
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, source_stat.st_mtim};
  ::utimensat(AT_FDCWD, part.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (::rename(part.c_str(), target.c_str()) != 0) {
    error = last_error();
    drop_part();
    return io_error(error);
  }
  return bytes;
}

bool mtime_equal(Instant a, Instant b) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto difference = floor<seconds>(a) - floor<seconds>(b);
  return difference >= seconds{-2} && difference <= seconds{2};
}

}  // namespace kesto
