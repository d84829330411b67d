// What the oracle tests share: random file contents and times, files written with a time, the
// regular files below a folder with their sizes and times, BLAKE3 digests computed by b3sum in a
// process of its own (so that nothing of the engine takes part in them), and a comparison of two
// listings that names the files at fault. Every helper belongs to the test's thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tests/engine_fixture.h"
#include "core/timestamp.h"

extern char** environ;

namespace kesto::testing {

inline std::string random_content(std::mt19937_64& rng, uint64_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return out;
}

// A time within 300 days after `from` with a fraction of a second, so that the engine compares it
// to the nanosecond; distinct for every draw in practice.
inline Instant random_time(std::mt19937_64& rng, Instant from) {
  return from + std::chrono::seconds(rng() % (86400 * 300)) +
         std::chrono::nanoseconds(1 + rng() % 999'999'999);
}

inline void put_file(const fs::path& path, const std::string& content, Instant modified_at) {
  write_file(path, content);
  set_mtime(path, modified_at);
}

struct FileStat {
  uint64_t size = 0;
  Instant modified_at;
};

// The regular files below root by relative path, temporary copies included.
inline std::map<std::string, FileStat> list_files(const fs::path& root) {
  std::map<std::string, FileStat> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      out[fs::relative(entry.path(), root).generic_string()] = {entry.file_size(),
                                                                mtime_of(entry.path())};
    }
  }
  return out;
}

// The files below root that hold at least one byte, in an order drawn from rng: the files a
// test changes, each kind of change taking the next ones.
inline std::vector<std::string> shuffled_non_empty_files(const fs::path& root,
                                                         std::mt19937_64& rng) {
  std::vector<std::string> files;
  for (const auto& [path, stat] : list_files(root)) {
    if (stat.size > 0) {
      files.push_back(path);
    }
  }
  std::shuffle(files.begin(), files.end(), rng);
  return files;
}

template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) {
    keys.push_back(key);
  }
  return keys;
}

// BLAKE3 digests of the given files below root, by relative path, as b3sum computes them in a
// process of its own.
inline std::map<std::string, std::string> b3sum(const fs::path& root,
                                                const std::vector<std::string>& files) {
  std::map<std::string, std::string> digests;
  if (files.empty()) {  // b3sum given no file would read its standard input
    return digests;
  }
  std::vector<std::string> args = {"b3sum", "--no-mmap", "--"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "b3sum", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start b3sum (scripts/setup installs it): ") +
                             std::strerror(spawned));
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("b3sum failed");
  }
  // "<64 hex digits>  <path>" per line; a name that needs escaping would start the line with "\".
  for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.size() < 67 || line[0] == '\\' || line.compare(64, 2, "  ") != 0) {
      throw std::runtime_error("unexpected b3sum line: " + line);
    }
    digests[line.substr(66)] = line.substr(0, 64);
  }
  if (digests.size() != files.size()) {
    throw std::runtime_error("b3sum did not give a digest for every file");
  }
  return digests;
}

// b3sum --no-mmap of one file: its digest as hexadecimal text.
inline std::string b3sum_of(const fs::path& path) {
  const std::string name = path.filename().string();
  return b3sum(path.parent_path(), {name})[name];
}

// What two maps disagree on, one line per path, so that a failure names the files at fault.
template <typename Value>
std::vector<std::string> mismatches(const std::map<std::string, Value>& actual,
                                    const std::map<std::string, Value>& expected) {
  std::vector<std::string> out;
  for (const auto& [path, value] : actual) {
    const auto want = expected.find(path);
    if (want == expected.end()) {
      out.push_back("unexpected: " + path);
    } else if (!(value == want->second)) {
      out.push_back("differs: " + path);
    }
  }
  for (const auto& [path, value] : expected) {
    if (!actual.contains(path)) {
      out.push_back("missing: " + path);
    }
  }
  return out;
}

}  // namespace kesto::testing
