#include "app/db/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kesto {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& base, const std::string& tail) {
  return (fs::path(base) / tail).string();
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// Creates (or truncates) the probe, closes it and deletes it. An error text when it cannot be made.
std::optional<std::string> probe_writable(const std::string& folder) {
  const std::string probe = join(folder, kProbeFileName);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::string(std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> data_folder_candidates(const EnvLookup& env) {
  const auto xdg = non_empty(env("XDG_DATA_HOME"));
  const auto home = non_empty(env("HOME"));
  const auto appdata = non_empty(env("APPDATA"));
  std::vector<std::string> candidates;
  if (xdg) {
    candidates.push_back(join(*xdg, kApplicationId));
  } else if (home) {
    candidates.push_back(join(join(*home, ".local/share"), kApplicationId));
  }
  if (xdg) {
    candidates.push_back(join(*xdg, "kesto-backup"));
  }
  if (home) {
    candidates.push_back(join(*home, ".local/share/kesto-backup"));
  }
  if (appdata) {
    candidates.push_back(join(*appdata, "kesto-backup"));
  }
  return candidates;
}

tl::expected<std::string, std::string> resolve_database_path(const EnvLookup& env) {
  std::string failures;
  for (const auto& folder : data_folder_candidates(env)) {
    if (!failures.empty()) {
      failures += " | ";
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      failures += "création impossible de " + folder + " : " + error.message();
      continue;
    }
    if (auto refused = probe_writable(folder)) {
      failures += "dossier non inscriptible " + folder + " : " + *refused;
      continue;
    }
    return join(folder, kDatabaseFileName);
  }
  return tl::unexpected("aucun dossier de données inscriptible : " + failures);
}

tl::expected<std::string, std::string> resolve_database_path() {
  return resolve_database_path(process_env);
}

}  // namespace kesto
