/*
 * Reads the status and time of files, and derives from the process's descriptor limit how deep a
 * walk keeps folders open.
 */
#include "core/fs_internal.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kesto::internal {

size_t open_depth() {
  struct rlimit files {};
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  // A limit of 1,024 gives 128 levels; an unlimited process is held to 8,192.
  return static_cast<size_t>(std::clamp<rlim_t>(limit / 8, 64, 8192));
}

std::optional<Instant> modification_time(const struct stat& st) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // One second is held back so that adding up to 999,999,999 nanoseconds cannot overflow 64 bits.
  constexpr auto kLastSecond =
      std::chrono::duration_cast<seconds>(nanoseconds{std::numeric_limits<int64_t>::max()}) -
      seconds{1};
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > kLastSecond.count()) {
    return std::nullopt;
  }
  return Instant{seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec}};
}

tl::expected<struct stat, std::error_code> stat_path(const std::filesystem::path& path,
                                                     bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    return tl::make_unexpected(last_error());
  }
  return st;
}

}  // namespace kesto::internal
