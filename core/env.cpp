/*
 * Hands each file operation straight to its system call, with close-on-exec added to the opens, so
 * results and errno reach the caller unchanged.
 */
#include "core/env.h"

#include <fcntl.h>
#include <unistd.h>

namespace kesto {

int Env::open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int Env::open_file_at(int folder, const char* name, const std::string& /*path*/, int flags,
                      mode_t mode) {
  return ::openat(folder, name, flags | O_CLOEXEC, mode);
}

ssize_t Env::read(int fd, void* buffer, size_t size) {
  return ::read(fd, buffer, size);
}

ssize_t Env::write(int fd, const void* buffer, size_t size) {
  return ::write(fd, buffer, size);
}

// Built on the first call, once even when threads race.
Env& system_env() {
  static Env env;
  return env;
}

}  // namespace kesto
