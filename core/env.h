// The file-content operations of the engine, behind one small interface so that a test can count
// what is opened or damage what is written. The engine uses system_env() unless a caller hands
// it another Env. Implementations must be safe for concurrent use: several runs share one Env.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace kesto {

class Env {
 public:
  virtual ~Env() = default;

  // open(2) of a regular file whose content the engine reads or writes: the descriptor, or -1
  // with errno set.
  virtual int open_file(const std::filesystem::path& path, int flags, mode_t mode);

  // read(2): bytes read, 0 at the end of the file, or -1 with errno set.
  virtual ssize_t read(int fd, void* buffer, size_t size);

  // Copies everything from the current offset of from to the end of the file into to, at its
  // current offset. Returns the number of bytes written, or the first error. Checks cancel between
  // chunks and stops early with std::errc::operation_canceled when it is set.
  virtual tl::expected<uint64_t, std::error_code> copy_content(int from, int to,
                                                               const std::atomic<bool>& cancel);
};

// The real file system.
Env& system_env();

}  // namespace kesto
