#include "core/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kesto {
namespace {

constexpr size_t kKernelChunk = size_t{64} << 20;  // per copy_file_range call
constexpr size_t kBufferSize = size_t{1} << 20;    // per read/write round of the fallback

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// File systems and kernels that cannot copy between these two descriptors answer with one of
// these; the plain loop then does the work.
bool kernel_copy_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EPERM || error == ETXTBSY;
}

tl::expected<void, std::error_code> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::make_unexpected(last_error());
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return {};
}

const std::error_code kCancelled = std::make_error_code(std::errc::operation_canceled);

}  // namespace

int Env::open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

ssize_t Env::read(int fd, void* buffer, size_t size) {
  return ::read(fd, buffer, size);
}

tl::expected<uint64_t, std::error_code> Env::copy_content(int from, int to,
                                                          const std::atomic<bool>& cancel) {
  uint64_t copied = 0;
  // The kernel copies without a round trip through user space (and may share blocks on file
  // systems that can). It can stop short of the real end (some pseudo and network file systems
  // report 0 too early), so the plain loop below always runs to confirm the end of the file.
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (kernel_copy_unsupported(errno)) {
        break;
      }
      return tl::make_unexpected(last_error());
    }
    if (n == 0) {
      break;
    }
    copied += static_cast<uint64_t>(n);
    if (cancel.load()) {
      return tl::make_unexpected(kCancelled);
    }
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const ssize_t n = read(from, buffer.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::make_unexpected(last_error());
    }
    if (n == 0) {
      return copied;
    }
    if (auto written = write_all(to, buffer.get(), static_cast<size_t>(n)); !written) {
      return tl::make_unexpected(written.error());
    }
    copied += static_cast<uint64_t>(n);
    if (cancel.load()) {
      return tl::make_unexpected(kCancelled);
    }
  }
}

Env& system_env() {
  static Env env;
  return env;
}

}  // namespace kesto
