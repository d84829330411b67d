// The journal of a restore's temporary files: one file per restore in the data folder, naming the
// restore's tag and then, before each is created, every temporary file it writes into the target.
// A restore that ends removes its journal; one that a crash or a kill stopped leaves it, and the
// next start removes exactly the files it names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/db/db.h"
#include "app/restore/restore.h"
#include "core/store.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalFolder = "restore-parts";
constexpr std::string_view kJournalExtension = ".parts";

fs::path journal_path(const fs::path& data_folder, int64_t restore_id) {
  return data_folder / kJournalFolder /
         (std::to_string(restore_id) + std::string(kJournalExtension));
}

void write_record(int fd, std::string_view text) {
  std::string record(text);
  record += '\0';
  // A record that cannot be written only means a leftover that the next start cannot name.
  (void)!::write(fd, record.data(), record.size());
}

std::string read_journal(const fs::path& journal) {
  std::string content;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return content;
  }
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Removes the temporary files that one journal names; answers how many were there.
uint64_t remove_named_parts(const fs::path& journal) {
  const std::string content = read_journal(journal);
  const size_t tag_end = content.find('\0');
  if (tag_end == std::string::npos || tag_end == 0) {
    return 0;
  }
  // Only names that carry this restore's tag: the journal can never make it remove anything else.
  const std::string ending = "." + content.substr(0, tag_end) + std::string(kPartSuffix);
  uint64_t removed = 0;
  for (size_t start = tag_end + 1; start < content.size();) {
    size_t end = content.find('\0', start);
    if (end == std::string::npos) {
      end = content.size();  // the last record, cut by the kill
    }
    const fs::path part = content.substr(start, end - start);
    struct stat st {};
    if (part.filename().native().ends_with(ending) && ::lstat(part.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && ::unlink(part.c_str()) == 0) {
      removed += 1;
    }
    start = end + 1;
  }
  return removed;
}

}  // namespace

RestorePartJournal::RestorePartJournal(const fs::path& data_folder, int64_t restore_id,
                                       std::string tag)
    : path_(journal_path(data_folder, restore_id)), tag_(std::move(tag)) {
  std::error_code ignored;
  fs::create_directories(path_.parent_path(), ignored);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    write_record(fd_, tag_);
  }
}

RestorePartJournal::~RestorePartJournal() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

void RestorePartJournal::record(const fs::path& part) {
  if (fd_ >= 0) {
    write_record(fd_, part.native());
  }
}

fs::path data_folder(const DbPool& pool) {
  return fs::path(pool.path()).parent_path();
}

std::vector<RestoreLeftovers> remove_restore_leftovers(const fs::path& data_folder) {
  std::vector<RestoreLeftovers> cleaned;
  std::error_code error;
  for (fs::directory_iterator it(data_folder / kJournalFolder, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& journal = it->path();
    if (journal.extension() != kJournalExtension) {
      continue;
    }
    int64_t restore_id = 0;
    try {
      restore_id = std::stoll(journal.stem().string());
    } catch (...) {
      continue;
    }
    cleaned.push_back({restore_id, remove_named_parts(journal)});
    std::error_code ignored;
    fs::remove(journal, ignored);
  }
  return cleaned;
}

}  // namespace kesto
