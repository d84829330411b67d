#include "core/copy_internal.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "core/beneath_internal.h"
#include "core/fs_internal.h"

namespace kesto::internal {
namespace {

constexpr size_t kDigestChunk = 262144;
constexpr size_t kCopyChunk = size_t{1} << 20;

tl::unexpected<FileError> source_error(std::error_code error) {
  return tl::make_unexpected(FileError{FileError::Kind::io, error, false});
}

tl::unexpected<FileError> destination_error(std::error_code error) {
  return tl::make_unexpected(FileError{FileError::Kind::io, error, true});
}

tl::unexpected<FileError> cancelled() {
  return tl::make_unexpected(FileError{FileError::Kind::cancelled, {}, false});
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

std::string finish(blake3_hasher& hasher) {
  std::array<uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return to_hex(out.data(), out.size());
}

// -1 with errno set, or the bytes read; an interrupted read is retried.
ssize_t read_some(Env& env, int fd, uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t n = env.read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

std::error_code write_all(Env& env, int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = env.write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return {};
}

struct Pumped {
  uint64_t bytes = 0;
  std::string digest;
};

// Every byte of in, hashed, into out.
tl::expected<Pumped, FileError> pump(int in, int out, const std::atomic<bool>& cancel, Env& env) {
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  Pumped pumped;
  for (;;) {
    const ssize_t n = read_some(env, in, buffer.get(), kCopyChunk);
    if (n < 0) {
      return source_error(last_error());
    }
    if (n == 0) {
      pumped.digest = finish(hasher);
      return pumped;
    }
    blake3_hasher_update(&hasher, buffer.get(), static_cast<size_t>(n));
    if (const std::error_code error = write_all(env, out, buffer.get(), static_cast<size_t>(n))) {
      return destination_error(error);
    }
    pumped.bytes += static_cast<uint64_t>(n);
    if (cancel.load()) {
      return cancelled();
    }
  }
}

// Reads the copy back from its start and compares it with the digest of what was written.
std::optional<FileError> read_back(int out, const std::string& digest,
                                   const std::atomic<bool>& cancel, Env& env) {
  if (::lseek(out, 0, SEEK_SET) != 0) {
    return FileError{FileError::Kind::io, last_error(), true};
  }
  auto stored = hash_descriptor(out, cancel, env);
  if (!stored) {
    FileError error = stored.error();
    error.destination = true;
    return error;
  }
  if (*stored != digest) {
    return FileError{FileError::Kind::verification_mismatch, {}, true};
  }
  return std::nullopt;
}

}  // namespace

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : folder_(other.folder_),
      part_(std::move(other.part_)),
      name_(std::move(other.name_)),
      source_stat_(other.source_stat_),
      bytes_(other.bytes_),
      digest_(std::move(other.digest_)),
      done_(std::exchange(other.done_, true)) {}

StagedCopy::~StagedCopy() {
  if (!done_) {
    ::unlinkat(folder_, part_.c_str(), 0);
  }
}

tl::expected<void, FileError> StagedCopy::commit(bool replace_folder) {
  if (::renameat(folder_, part_.c_str(), folder_, name_.c_str()) != 0) {
    std::error_code error = last_error();
    if (!replace_folder || (error.value() != EISDIR && error.value() != ENOTEMPTY)) {
      return destination_error(error);
    }
    if ((error = remove_entry(folder_, name_))) {
      return destination_error(error);
    }
    if (::renameat(folder_, part_.c_str(), folder_, name_.c_str()) != 0) {
      return destination_error(last_error());
    }
  }
  done_ = true;
  return {};
}

tl::expected<StagedCopy, FileError> stage_copy(const std::filesystem::path& source, int folder,
                                               const std::string& name, bool verify,
                                               const std::atomic<bool>& cancel, Env& env) {
  const Fd in(env.open_file(source, O_RDONLY, 0));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    return source_error(last_error());
  }
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string part = part_name(name);
  // A leftover of a crash, or anything planted under the temporary name, goes first; the new
  // file is then created, never opened through a link.
  ::unlinkat(folder, part.c_str(), 0);
  Fd out(::openat(folder, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return destination_error(last_error());
  }
  StagedCopy staged(folder, std::move(part), name, st);
  auto pumped = pump(in.get(), out.get(), cancel, env);
  if (!pumped) {
    return tl::make_unexpected(pumped.error());
  }
  ::fchmod(out.get(), st.st_mode & 0777);
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(out.get(), times);
  if (verify) {
    if (auto failure = read_back(out.get(), pumped->digest, cancel, env)) {
      return tl::make_unexpected(*failure);
    }
  }
  if (const std::error_code error = out.close_now()) {
    return destination_error(error);
  }
  staged.bytes_ = pumped->bytes;
  staged.digest_ = std::move(pumped->digest);
  return staged;
}

tl::expected<std::string, FileError> hash_descriptor(int fd, const std::atomic<bool>& cancel,
                                                     Env& env) {
  if (cancel.load()) {
    return cancelled();
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kDigestChunk);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (;;) {
    const ssize_t n = read_some(env, fd, buffer.get(), kDigestChunk);
    if (n < 0) {
      return source_error(last_error());
    }
    if (n == 0) {
      return finish(hasher);
    }
    blake3_hasher_update(&hasher, buffer.get(), static_cast<size_t>(n));
    if (cancel.load()) {
      return cancelled();
    }
  }
}

bool is_destination_failure(std::error_code error) {
  const int value = error.value();
  return error.category() == std::generic_category() &&
         (value == ENOSPC || value == EDQUOT || value == EROFS || value == EIO);
}

}  // namespace kesto::internal
