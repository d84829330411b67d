// The file-content operations of the engine, behind one small interface so that a test can count
// what is opened or read, or damage or refuse what is written. The engine uses system_env()
// unless a caller hands it another Env. Implementations must be safe for concurrent use: several
// runs share one Env.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kesto {

class Env {
 public:
  virtual ~Env() = default;

  // open(2) of a regular file whose content the engine reads: the descriptor, or -1 with errno
  // set.
  virtual int open_file(const std::filesystem::path& path, int flags, mode_t mode);

  // openat(2) of name, a regular file of the open folder whose content the engine reads; path is
  // the file's whole path, which tells what is opened. The same file as open_file(path, ...),
  // without looking up again the folders on the way to it.
  virtual int open_file_at(int folder, const char* name, const std::string& path, int flags,
                           mode_t mode);

  // read(2): bytes read, 0 at the end of the file, or -1 with errno set.
  virtual ssize_t read(int fd, void* buffer, size_t size);

  // write(2): bytes written, or -1 with errno set. Every byte the engine writes into a copy goes
  // through here.
  virtual ssize_t write(int fd, const void* buffer, size_t size);
};

// The real file system.
Env& system_env();

}  // namespace kesto
