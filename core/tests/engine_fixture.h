// Helpers for the engine's tests: a temporary folder, small file utilities, an Env that records
// and can misbehave, and a way to run part of a test as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/timestamp.h"

namespace kesto::testing {

namespace fs = std::filesystem;

// A fresh folder, open to every user (so that a part of a test can run as nobody), removed with
// everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kesto-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    fs::permissions(path_, fs::perms::all);
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may leave read-only folders behind; open them up so that everything goes.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return out;
}

inline void set_mtime(const fs::path& path, Instant when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

inline Instant mtime_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return Instant{std::chrono::seconds{st.st_mtim.tv_sec} +
                 std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

// Every entry below root as a sorted list of relative paths, folders with a trailing "/".
inline std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) {
      relative += "/";
    }
    out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs body in a child process and returns what it returned.
inline std::string run_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string result = body();
    const char* data = result.data();
    size_t left = result.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], data, left);
      if (n <= 0) {
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

// Runs body in a child process as the user nobody and returns what it returned. Tests run as
// root, which reads everything; permission failures only show for an ordinary user.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  return run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return std::string("cannot become nobody");
    }
    return body();
  });
}

// Records the files opened through it; a test may hook reads and writes.
class RecordingEnv : public Env {
 public:
  int open_file(const fs::path& path, int flags, mode_t mode) override {
    {
      const std::lock_guard lock(mutex_);
      opened_.push_back(path);
    }
    if (on_open) {
      on_open(path);
    }
    return Env::open_file(path, flags, mode);
  }

  int open_file_at(int folder, const char* name, const std::string& path, int flags,
                   mode_t mode) override {
    {
      const std::lock_guard lock(mutex_);
      opened_.emplace_back(path);
    }
    if (on_open) {
      on_open(path);
    }
    return Env::open_file_at(folder, name, path, flags, mode);
  }

  ssize_t read(int fd, void* buffer, size_t size) override {
    const ssize_t n = Env::read(fd, buffer, size);
    if (n > 0) {
      reads += 1;
      bytes_read += static_cast<uint64_t>(n);
    }
    if (on_read) {
      on_read();
    }
    return n;
  }

  ssize_t write(int fd, const void* buffer, size_t size) override {
    writes += 1;
    if (on_write) {
      return on_write(fd, buffer, size);
    }
    return Env::write(fd, buffer, size);
  }

  // The real write with its first byte flipped: what a failing medium might do.
  ssize_t corrupting_write(int fd, const void* buffer, size_t size) {
    std::string damaged(static_cast<const char*>(buffer), size);
    if (!damaged.empty()) {
      damaged[0] = static_cast<char>(damaged[0] ^ 0x5A);
    }
    return Env::write(fd, damaged.data(), size);
  }

  // Paths opened so far that lie below folder.
  size_t opened_below(const fs::path& folder) const {
    const std::lock_guard lock(mutex_);
    const std::string prefix = folder.string() + "/";
    return static_cast<size_t>(
        std::count_if(opened_.begin(), opened_.end(),
                      [&](const fs::path& p) { return p.string().starts_with(prefix); }));
  }

  std::function<void(const fs::path&)> on_open;
  std::function<void()> on_read;
  std::function<ssize_t(int, const void*, size_t)> on_write;
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> bytes_read{0};

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> opened_;
};

}  // namespace kesto::testing
