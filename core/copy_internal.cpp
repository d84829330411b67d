#include "core/copy_internal.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/beneath_internal.h"
#include "core/fs_internal.h"

namespace kesto::internal {
namespace {

constexpr size_t kDigestChunk = 262144;
constexpr size_t kCopyChunk = size_t{1} << 20;
// A file that reaches this size gets a wider read-ahead and, when copied, has its writeback
// started every kWritebackStep bytes and at its end instead of waiting for the final flush.
constexpr uint64_t kLargeFile = uint64_t{8} << 20;
constexpr uint64_t kWritebackStep = uint64_t{32} << 20;

// The buffer every copy and digest of this thread goes through: made once, not per file.
uint8_t* thread_buffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk);
  return buffer.get();
}

// What a hole of a sparse file reads as, fed to the hasher without reading it.
constexpr std::array<uint8_t, 65536> kZeros{};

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

bool is_sparse(const struct stat& st) {
  return st.st_blocks * 512 < st.st_size;
}

// Bytes on their way from one descriptor through the hasher and, unless out is -1, into a copy.
// Both descriptors' offsets move with what passes.
class Flow {
 public:
  Flow(int in, int out, size_t chunk, const std::atomic<bool>& cancel, Env& env)
      : in_(in), out_(out), chunk_(chunk), cancel_(cancel), env_(env) {
    blake3_hasher_init(&hasher_);
  }

  uint64_t bytes() const { return bytes_; }
  std::string digest() { return finish(hasher_); }

  // Passes everything from in's offset to its end.
  tl::expected<void, FileError> all() {
    return pass(UINT64_MAX).map([](bool) {});
  }

  // Passes the logical content from in's offset 0: the data ranges are read and written at their
  // place, the holes hashed as the zeros they read as and left as holes in the copy, which must
  // be empty. Where holes cannot be sought, everything is read.
  tl::expected<void, FileError> sparse() {
    for (;;) {
      const off_t data = ::lseek(in_, static_cast<off_t>(bytes_), SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) {
          return trailing_hole();
        }
        if (bytes_ == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
          return all();
        }
        return source_error(last_error());
      }
      const off_t hole = ::lseek(in_, data, SEEK_HOLE);
      if (hole < 0 || ::lseek(in_, data, SEEK_SET) != data) {
        return source_error(last_error());
      }
      if (auto zeros = pass_zeros(static_cast<uint64_t>(data) - bytes_); !zeros) {
        return zeros;
      }
      if (out_ >= 0 && ::lseek(out_, data, SEEK_SET) != data) {
        return destination_error(last_error());
      }
      // A hole where data was just found: the file is changing; read on, a chunk at a time.
      auto ended = pass(hole > data ? static_cast<uint64_t>(hole - data) : chunk_);
      if (!ended || *ended) {
        return ended.map([](bool) {});
      }
    }
  }

  // Starts the writeback of a large copy's bytes written since the last call, so that the final
  // flush of the destination has little left. Small files are left to that flush: starting each
  // one's writeback on its own costs more than it saves.
  void start_writeback() {
    if (out_ >= 0 && bytes_ >= kLargeFile && bytes_ > written_back_) {
      ::sync_file_range(out_, static_cast<off_t>(written_back_),
                        static_cast<off_t>(bytes_ - written_back_), SYNC_FILE_RANGE_WRITE);
      written_back_ = bytes_;
    }
  }

 private:
  // Up to limit bytes, or to the end of the file: true when the end came first.
  tl::expected<bool, FileError> pass(uint64_t limit) {
    uint8_t* const buffer = thread_buffer();
    while (limit > 0) {
      const ssize_t n =
          read_some(env_, in_, buffer, static_cast<size_t>(std::min<uint64_t>(chunk_, limit)));
      if (n < 0) {
        return source_error(last_error());
      }
      if (n == 0) {
        return true;
      }
      const auto size = static_cast<size_t>(n);
      blake3_hasher_update(&hasher_, buffer, size);
      if (out_ >= 0) {
        if (const std::error_code error = write_all(env_, out_, buffer, size)) {
          return destination_error(error);
        }
      }
      bytes_ += size;
      limit -= size;
      if (bytes_ >= kLargeFile) {
        on_large_file();
      }
      if (cancel_.load()) {
        return cancelled();
      }
    }
    return false;
  }

  void on_large_file() {
    if (!advised_) {
      ::posix_fadvise(in_, 0, 0, POSIX_FADV_SEQUENTIAL);
      advised_ = true;
    }
    if (bytes_ - written_back_ >= kWritebackStep) {
      start_writeback();
    }
  }

  tl::expected<void, FileError> pass_zeros(uint64_t count) {
    while (count > 0) {
      const uint64_t step = std::min<uint64_t>(count, kCopyChunk);
      for (uint64_t done = 0; done < step; done += kZeros.size()) {
        blake3_hasher_update(&hasher_, kZeros.data(),
                             static_cast<size_t>(std::min<uint64_t>(kZeros.size(), step - done)));
      }
      bytes_ += step;
      count -= step;
      if (cancel_.load()) {
        return cancelled();
      }
    }
    return {};
  }

  // No data after the offset: the rest of the file, up to its size now, is a hole.
  tl::expected<void, FileError> trailing_hole() {
    const off_t end = ::lseek(in_, 0, SEEK_END);
    if (end < 0) {
      return source_error(last_error());
    }
    const uint64_t size = std::max(static_cast<uint64_t>(end), bytes_);
    if (auto zeros = pass_zeros(size - bytes_); !zeros) {
      return zeros;
    }
    if (out_ >= 0 && ::ftruncate(out_, static_cast<off_t>(size)) != 0) {
      return destination_error(last_error());
    }
    return {};
  }

  int in_;
  int out_;
  size_t chunk_;
  const std::atomic<bool>& cancel_;
  Env& env_;
  blake3_hasher hasher_;
  uint64_t bytes_ = 0;
  uint64_t written_back_ = 0;
  bool advised_ = false;
};

// The temporary file, created anew: never opened through a link, never a file already there.
// replace_leftover: a file already under that name is a leftover of this store's own, removed.
tl::expected<Fd, FileError> create_part(int folder, const std::string& part,
                                        bool replace_leftover = true) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::openat(folder, part.c_str(), kFlags, 0600));
  if (!out.valid() && errno == EEXIST && replace_leftover) {
    // A leftover of a crash, or anything planted under the temporary name.
    ::unlinkat(folder, part.c_str(), 0);
    out = Fd(::openat(folder, part.c_str(), kFlags, 0600));
  }
  if (!out.valid()) {
    return destination_error(last_error());
  }
  return out;
}

// The digest of a sparse copy, its holes not read.
tl::expected<std::string, FileError> sparse_digest(int fd, const std::atomic<bool>& cancel,
                                                   Env& env) {
  if (cancel.load()) {
    return cancelled();
  }
  Flow flow(fd, -1, kDigestChunk, cancel, env);
  return flow.sparse().map([&] { return flow.digest(); });
}

// A source file opened for reading: from its folder when that folder is open, so that a deep tree
// is not looked up by long paths again and again.
int open_source(const std::string& path, FileAt at, Env& env) {
  return at.folder >= 0 ? env.open_file_at(at.folder, at.name, path, O_RDONLY, 0)
                        : env.open_file(path, O_RDONLY, 0);
}

// Direct reads need a buffer, a length and an offset aligned to the device's logical block; 4 KiB
// covers every block size in use.
constexpr size_t kDirectAlignment = 4096;

uint8_t* direct_buffer() {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  thread_local const std::unique_ptr<uint8_t, Free> buffer(
      static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, kCopyChunk)));
  return buffer.get();
}

// The digest of the copy as the medium holds it, read with O_DIRECT: the kernel writes the file's
// dirty pages out first, then reads the device, not the page cache. Nothing when the file system
// refuses direct reads (tmpfs, some FUSE file systems), so the caller reads another way.
std::optional<tl::expected<std::string, FileError>> direct_digest(int out,
                                                                  const std::atomic<bool>& cancel,
                                                                  Env& env) {
  const int flags = ::fcntl(out, F_GETFL);
  uint8_t* const buffer = direct_buffer();
  if (flags < 0 || buffer == nullptr || ::fcntl(out, F_SETFL, flags | O_DIRECT) != 0) {
    return std::nullopt;
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint64_t offset = 0;
  for (;;) {
    const ssize_t n = read_some(env, out, buffer, kCopyChunk);
    if (n < 0 && errno == EINVAL && offset == 0) {
      ::fcntl(out, F_SETFL, flags);
      return std::nullopt;
    }
    if (n < 0) {
      return tl::expected<std::string, FileError>(destination_error(last_error()));
    }
    if (n == 0) {
      return finish(hasher);
    }
    blake3_hasher_update(&hasher, buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    if (cancel.load()) {
      return tl::expected<std::string, FileError>(cancelled());
    }
  }
}

// Where direct reads are refused: the copy is flushed and its pages dropped from the cache, so
// that the read that follows comes from the medium wherever the file system has one.
std::error_code flush_and_drop(int out) {
  if (::fdatasync(out) != 0) {
    return last_error();
  }
  ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
  return {};
}

// Reads the copy back from its start, from the medium and not from the page cache, and compares
// it with the digest of what was written.
std::optional<FileError> read_back(int out, bool sparse, const std::string& digest,
                                   const std::atomic<bool>& cancel, Env& env) {
  if (::lseek(out, 0, SEEK_SET) != 0) {
    return FileError{FileError::Kind::io, last_error(), true};
  }
  // Holes are skipped by offsets that direct reads may not accept: a sparse copy takes the flush.
  std::optional<tl::expected<std::string, FileError>> direct;
  if (!sparse) {
    direct = direct_digest(out, cancel, env);
  }
  if (!direct) {
    if (const std::error_code error = flush_and_drop(out)) {
      return FileError{FileError::Kind::io, error, true};
    }
    if (::lseek(out, 0, SEEK_SET) != 0) {
      return FileError{FileError::Kind::io, last_error(), true};
    }
    direct = sparse ? sparse_digest(out, cancel, env) : hash_descriptor(out, cancel, env);
  }
  auto stored = std::move(*direct);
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
      done_(std::exchange(other.done_, true)),
      out_(std::move(other.out_)),
      held_folder_(std::move(other.held_folder_)),
      sparse_(other.sparse_),
      retime_(other.retime_) {}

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
  if (retime_) {
    ::utimensat(folder_, name_.c_str(), retime_->data(), AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

std::optional<FileError> StagedCopy::seal(Fd out, bool sparse, bool verify,
                                          const StageOptions& options,
                                          const std::atomic<bool>& cancel, Env& env) {
  ::fchmod(out.get(), options.permissions.value_or(source_stat_.st_mode & 0777));
  // Both times: a time change that leaves the access time out is lost on some file systems
  // (exFAT through FUSE).
  const std::array<struct timespec, 2> times = {source_stat_.st_atim,
                                                options.modified.value_or(source_stat_.st_mtim)};
  ::futimens(out.get(), times.data());
  if (options.retime_after_rename) {
    retime_ = times;
  }
  if (verify && options.read_back_later) {
    held_folder_ = Fd(::fcntl(folder_, F_DUPFD_CLOEXEC, 0));
    if (!held_folder_.valid()) {
      return FileError{FileError::Kind::io, last_error(), true};
    }
    folder_ = held_folder_.get();
    out_ = std::move(out);
    sparse_ = sparse;
    return std::nullopt;
  }
  if (verify) {
    if (auto failure = read_back(out.get(), sparse, digest_, cancel, env)) {
      return failure;
    }
  }
  if (const std::error_code error = out.close_now()) {
    return FileError{FileError::Kind::io, error, true};
  }
  return std::nullopt;
}

std::vector<std::optional<FileError>> read_back_together(std::span<StagedCopy* const> copies,
                                                         const std::atomic<bool>& cancel,
                                                         Env& env) {
  std::vector<std::optional<FileError>> results(copies.size());
  const auto fail = [&](size_t i, std::error_code error) {
    if (!results[i]) {
      results[i] = FileError{FileError::Kind::io, error, true};
    }
  };
  // Started for all before waiting for any, so the device writes them in one stream.
  for (StagedCopy* copy : copies) {
    ::sync_file_range(copy->out_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Waiting for the data to reach the device is enough to read it from there: the journal
  // commit of fdatasync would cost a flush of the device per file, and the run ends with one
  // flush of the whole file system anyway.
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (size_t i = 0; i < copies.size(); ++i) {
    const int out = copies[i]->out_.get();
    if (::sync_file_range(out, 0, 0, kWriteAndWait) != 0) {
      fail(i, last_error());
    } else {
      ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    }
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!results[i]) {
      ::posix_fadvise(copies[i]->out_.get(), 0, 0, POSIX_FADV_WILLNEED);
    }
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    StagedCopy& copy = *copies[i];
    if (results[i]) {
      continue;
    }
    if (::lseek(copy.out_.get(), 0, SEEK_SET) != 0) {
      fail(i, last_error());
      continue;
    }
    auto stored = copy.sparse_ ? sparse_digest(copy.out_.get(), cancel, env)
                               : hash_descriptor(copy.out_.get(), cancel, env);
    if (!stored) {
      results[i] = stored.error();
      results[i]->destination = true;
    } else if (*stored != copy.digest_) {
      results[i] = FileError{FileError::Kind::verification_mismatch, {}, true};
    }
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (const std::error_code error = copies[i]->out_.close_now()) {
      fail(i, error);
    }
  }
  return results;
}

tl::expected<Fd, std::error_code> open_stored_copy(const std::filesystem::path& path, Env& env) {
  Fd in(env.open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    return tl::make_unexpected(last_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::make_unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return in;
}

tl::expected<StagedCopy, FileError> stage_copy(const std::filesystem::path& source, int folder,
                                               const std::string& name, bool verify,
                                               const std::atomic<bool>& cancel, Env& env,
                                               const StageOptions& options) {
  Fd in(env.open_file(source, O_RDONLY, 0));
  if (!in.valid()) {
    return source_error(last_error());
  }
  return stage_copy(std::move(in), folder, name, verify, cancel, env, options);
}

tl::expected<StagedCopy, FileError> stage_copy(Fd in, int folder, const std::string& name,
                                               bool verify, const std::atomic<bool>& cancel,
                                               Env& env, const StageOptions& options) {
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return source_error(last_error());
  }
  std::string part = options.part_tag.empty() ? part_name(name) : part_name(name, options.part_tag);
  auto out = create_part(folder, part, options.part_tag.empty());
  if (!out) {
    return tl::make_unexpected(out.error());
  }
  StagedCopy staged(folder, std::move(part), name, st);
  const bool sparse = is_sparse(st);
  Flow flow(in.get(), out->get(), kCopyChunk, cancel, env);
  if (auto passed = sparse ? flow.sparse() : flow.all(); !passed) {
    return tl::make_unexpected(passed.error());
  }
  flow.start_writeback();
  staged.bytes_ = flow.bytes();
  staged.digest_ = flow.digest();
  if (auto failure = staged.seal(std::move(*out), sparse, verify, options, cancel, env)) {
    return tl::make_unexpected(*failure);
  }
  return staged;
}

uint64_t read_whole_limit() {
  return kCopyChunk;
}

std::optional<ReadContent> read_whole(const std::filesystem::path& source,
                                      const std::atomic<bool>& cancel, Env& env) {
  return read_whole(Fd(env.open_file(source, O_RDONLY, 0)), cancel, env);
}

std::optional<ReadContent> read_whole(const std::string& path, FileAt at,
                                      const std::atomic<bool>& cancel, Env& env) {
  return read_whole(Fd(open_source(path, at, env)), cancel, env);
}

std::optional<ReadContent> read_whole(Fd in, const std::atomic<bool>& cancel, Env& env) {
  ReadContent content;
  struct stat& st = content.source_stat;
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || is_sparse(st) ||
      static_cast<uint64_t>(st.st_size) > kCopyChunk) {
    return std::nullopt;
  }
  // One byte more than the size: a file that grew since is left to the copy, which reads on.
  content.bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t filled = 0;
  for (;;) {
    const ssize_t n =
        read_some(env, in.get(), reinterpret_cast<uint8_t*>(content.bytes.data()) + filled,
                  content.bytes.size() - filled);
    if (n < 0 || cancel.load()) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<size_t>(n);
    if (filled == content.bytes.size()) {
      return std::nullopt;
    }
  }
  content.bytes.resize(filled);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, content.bytes.data(), content.bytes.size());
  content.digest = finish(hasher);
  return content;
}

tl::expected<StagedCopy, FileError> stage_content(ReadContent content, int folder,
                                                  const std::string& name, bool verify,
                                                  const std::atomic<bool>& cancel, Env& env,
                                                  const StageOptions& options) {
  std::string part = options.part_tag.empty() ? part_name(name) : part_name(name, options.part_tag);
  auto out = create_part(folder, part, options.part_tag.empty());
  if (!out) {
    return tl::make_unexpected(out.error());
  }
  StagedCopy staged(folder, std::move(part), name, content.source_stat);
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.bytes.data());
  if (const std::error_code error = write_all(env, out->get(), bytes, content.bytes.size())) {
    return destination_error(error);
  }
  if (cancel.load()) {
    return cancelled();
  }
  staged.bytes_ = content.bytes.size();
  staged.digest_ = std::move(content.digest);
  if (auto failure = staged.seal(std::move(*out), /*sparse=*/false, verify, options, cancel, env)) {
    return tl::make_unexpected(*failure);
  }
  return staged;
}

tl::expected<std::string, FileError> digest_source(const std::string& path, FileAt at,
                                                   const std::atomic<bool>& cancel, Env& env) {
  const Fd in(open_source(path, at, env));
  if (!in.valid()) {
    return source_error(last_error());
  }
  return hash_descriptor(in.get(), cancel, env);
}

tl::expected<std::string, FileError> hash_descriptor(int fd, const std::atomic<bool>& cancel,
                                                     Env& env) {
  if (cancel.load()) {
    return cancelled();
  }
  Flow flow(fd, -1, kDigestChunk, cancel, env);
  return flow.all().map([&] { return flow.digest(); });
}

bool is_disconnection(std::error_code error) {
  const int value = error.value();
  return error.category() == std::generic_category() &&
         (value == ENOTCONN || value == ENODEV || value == ESTALE);
}

bool is_destination_failure(std::error_code error) {
  const int value = error.value();
  return is_disconnection(error) ||
         (error.category() == std::generic_category() &&
          (value == ENOSPC || value == EDQUOT || value == EROFS || value == EIO));
}

}  // namespace kesto::internal
