// File-system helpers shared by the engine's modules and not part of its public surface.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <tl/expected.hpp>

#include "core/timestamp.h"

namespace kesto::internal {

inline std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Closes a descriptor when it leaves scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Closes now and reports the error of close(2), which some file systems use to report a write
  // that failed.
  std::error_code close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// The modification time of a file, or nothing when it is before 1970 or beyond what an Instant
// holds.
std::optional<Instant> modification_time(const struct stat& st);

// stat(2) (links followed) or lstat(2).
tl::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& path,
                                                     bool follow_links = true);

}  // namespace kesto::internal
