// What the restore tests share: the backup fixture (a running back end with a source and a
// destination folder) plus a backed-up job, the restore and verification commands, and a
// comparison of two folder trees byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runs/tests/backup_fixture.h"

namespace kesto::testing {

// A stored copy damaged on its medium: other bytes, the same size and modification time, so that
// it does not pass for a content that a later run put in its place.
inline void damage(const fs::path& stored) {
  std::string bytes = read_file(stored);
  ASSERT_FALSE(bytes.empty()) << stored;
  for (char& byte : bytes) {
    byte = static_cast<char>(byte ^ 0x20);
  }
  const auto modified = fs::last_write_time(stored);
  write_file(stored, bytes);
  fs::last_write_time(stored, modified);
}

class RestoreFixture : public BackupFixture {
 public:
  using BackupFixture::BackupFixture;

  // Creates a job over the fixture's folders and backs it up once; sets job and answers the run.
  int64_t back_up(const std::string& name = "Documents") {
    job = create_job(name);
    const Json view = app.answer("run_backup", {{"jobId", job}});
    return view.is_object() ? view["id"].get<int64_t>() : 0;
  }

  CommandOutcome restore(const Json& payload) {
    return app.call("restore_files", {{"payload", payload}});
  }
  // The answer of a restore that must succeed.
  Json restored(const Json& payload) { return app.answer("restore_files", {{"payload", payload}}); }

  CommandOutcome verify(int64_t run) { return app.call("verify_restore_point", {{"runId", run}}); }

  int64_t job = 0;
};

// The same entries below both roots, every file with the same bytes.
inline void expect_same_tree(const fs::path& expected, const fs::path& actual) {
  const std::vector<std::string> entries = list_tree(expected);
  ASSERT_EQ(list_tree(actual), entries);
  for (const std::string& entry : entries) {
    if (!entry.ends_with("/")) {
      EXPECT_EQ(read_file(actual / entry), read_file(expected / entry)) << entry;
    }
  }
}

}  // namespace kesto::testing
