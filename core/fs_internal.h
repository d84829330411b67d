// File-system helpers shared by the engine's modules and not part of its public surface.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "core/timestamp.h"

namespace kesto::internal {

inline std::error_code last_error() {
  return {errno, std::generic_category()};
}

// An open descriptor, closed when it leaves scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and reports the error of close(2), which some file systems use to report a write
  // that failed.
  std::error_code close_now() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

  int fd_ = -1;
};

// How many levels of folders a walk keeps open on its way down: an eighth of the process's limit
// of descriptors, at least 64 and at most 8,192 (the application raises its soft limit at
// start-up). Below that depth, folders are reached from their parent's descriptor; beyond it, by
// their whole path, which the system looks up part by part each time.
size_t open_depth();

// A file named in a folder that is open, so that it is opened from there rather than looked up
// again by its whole path; folder is -1 when its folder is not open.
struct FileAt {
  int folder = -1;
  const char* name = nullptr;
};

// The modification time of a file, or nothing when it is before 1970 or beyond what an Instant
// holds.
std::optional<Instant> modification_time(const struct stat& st);

// stat(2) (links followed) or lstat(2).
tl::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& path,
                                                     bool follow_links = true);

}  // namespace kesto::internal
