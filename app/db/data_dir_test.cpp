/*
 * Checks the choice of the database folder and the claim a process then lays on it, against real
 * folders in a TempDir and an environment faked with a map. Tests of resolve_database_path() look
 * at which candidate wins, what is left on disk and the exact error text. Those of
 * claim_data_folder() first resolve a path, since the claim works on the folder of that path, then
 * look at modes and at the flock lock. Cases that depend on a refused write go through
 * run_as_nobody, because permission bits do not hold root back.
 */
#include "app/db/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace kesto {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The map moves into the lambda, so the lookup stays valid after the caller's map is gone. A
// variable present with an empty value is returned as an empty string, not as unset, which lets
// the cases tell the two apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

TEST(DataFolderCandidates, FollowTheFixedOrderAndLeaveOutUnsetBases) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // With HOME alone two folders remain: the first candidate falls back to /h/.local/share, while
  // the one that needs XDG_DATA_HOME itself drops out. With XDG_DATA_HOME alone the HOME one drops
  // out instead, again leaving two.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"APPDATA", "/a"}},
       {"/x/com.lorvane.kesto-backup", "/x/kesto-backup", "/h/.local/share/kesto-backup",
        "/a/kesto-backup"}},
      {{{"HOME", "/h"}},
       {"/h/.local/share/com.lorvane.kesto-backup", "/h/.local/share/kesto-backup"}},
      {{{"XDG_DATA_HOME", "/x"}}, {"/x/com.lorvane.kesto-backup", "/x/kesto-backup"}},
      {{{"APPDATA", "/a"}}, {"/a/kesto-backup"}},
      // An empty variable is no base at all.
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       {"/h/.local/share/com.lorvane.kesto-backup", "/h/.local/share/kesto-backup"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_folder_candidates(env_of(c.env)), c.expected);
  }
}

TEST(ResolveDatabasePath, CreatesTheFirstCandidateAndLeavesNoProbe) {
  TempDir root;
  const auto env = env_of({{"HOME", root.path().string()}});
  const fs::path folder = root / ".local/share/com.lorvane.kesto-backup";

  const auto path = resolve_database_path(env);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder / "backup_app.sqlite3").string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder / ".write_probe"));

  // Again, as long as the folder stays writable.
  EXPECT_EQ(resolve_database_path(env), path);
}

// The leftover file is already there when the folder is probed, so creating the probe must
// tolerate an existing file; an exclusive create would fail and wrongly reject the first
// candidate.
TEST(ResolveDatabasePath, OverwritesAndDeletesAStaleProbe) {
  TempDir root;
  const fs::path folder = root / "data/com.lorvane.kesto-backup";
  write_file(folder / ".write_probe", "left over by a crash");

  const auto path = resolve_database_path(env_of({{"XDG_DATA_HOME", (root / "data").string()}}));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder / "backup_app.sqlite3").string());
  EXPECT_FALSE(fs::exists(folder / ".write_probe"));
}

TEST(ResolveDatabasePath, SkipsAReadOnlyFirstCandidate) {
  TempDir root;
  const fs::path data = root / "data";
  fs::create_directories(data / "com.lorvane.kesto-backup");
  // The parent is open to everyone, so the unprivileged run can still create kesto-backup beside
  // the read-only folder.
  fs::permissions(data, fs::perms::all);
  fs::permissions(data / "com.lorvane.kesto-backup", fs::perms(0555));
  const auto env = env_of({{"XDG_DATA_HOME", data.string()}});

  // Success and failure are both folded into one string, so a wrong choice shows up in the
  // comparison below as a path or an error text.
  const std::string chosen = testing::run_as_nobody([&] {
    const auto path = resolve_database_path(env);
    return path ? *path : "error: " + path.error();
  });
  EXPECT_EQ(chosen, (data / "kesto-backup/backup_app.sqlite3").string());
  EXPECT_TRUE(fs::is_directory(data / "kesto-backup"));
  EXPECT_FALSE(fs::exists(data / "kesto-backup/.write_probe"));
}

TEST(ResolveDatabasePath, ListsEveryFailureInCandidateOrder) {
  TempDir root;
  // The first candidate exists but is read-only; the others lie under regular files.
  const fs::path data = root / "data";
  fs::create_directories(data / "com.lorvane.kesto-backup");
  fs::permissions(data / "com.lorvane.kesto-backup", fs::perms(0555));
  // Closing the parent as well makes the second candidate fail at creation, whereas the first,
  // which exists, fails only at the probe. That is why the two messages differ although both end
  // in EACCES.
  fs::permissions(data, fs::perms(0555));
  write_file(root / "home", "not a folder");
  write_file(root / "appdata", "not a folder");
  const auto env = env_of({{"XDG_DATA_HOME", data.string()},
                           {"HOME", (root / "home").string()},
                           {"APPDATA", (root / "appdata").string()}});

  const std::string error = testing::run_as_nobody([&] {
    const auto path = resolve_database_path(env);
    return path ? "chosen: " + *path : path.error();
  });
  // The expected reasons come from strerror, so the comparison follows the wording of the system's
  // C library.
  const std::string denied = std::strerror(EACCES);
  const std::string not_dir = std::strerror(ENOTDIR);
  EXPECT_EQ(error, "aucun dossier de données inscriptible : dossier non inscriptible " +
                       (data / "com.lorvane.kesto-backup").string() + " : " + denied +
                       " | création impossible de " + (data / "kesto-backup").string() + " : " +
                       denied + " | création impossible de " +
                       (root / "home/.local/share/kesto-backup").string() + " : " + not_dir +
                       " | création impossible de " + (root / "appdata/kesto-backup").string() +
                       " : " + not_dir);
}

TEST(ResolveDatabasePath, WithNoCandidateTheListIsEmpty) {
  const auto path = resolve_database_path(env_of({}));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "aucun dossier de données inscriptible : ");
}

// The mask keeps the permission, set-id and sticky bits and drops the file type: 0100600 becomes
// 0600. A path that cannot be read gives 0, which matches no mode expected here, so a missing file
// fails the check too.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ClaimDataFolder, MakesTheFolderAndItsFilesPrivate) {
  TempDir root;
  const auto env = env_of({{"HOME", root.path().string()}});
  const fs::path folder = root / ".local/share/com.lorvane.kesto-backup";
  const auto path = resolve_database_path(env);
  ASSERT_TRUE(path) << path.error();
  // Checked before the claim: resolving alone must already create a new folder private.
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(claim_data_folder(*path));
  EXPECT_EQ(mode_of(*path), 0600u);
  // Size zero shows that the claim made an empty database file without writing a SQLite header.
  EXPECT_EQ(fs::file_size(*path), 0u);
  EXPECT_EQ(mode_of(folder / ".kesto-backup.lock"), 0600u);

  // A folder left readable by an earlier version is tightened, its files too.
  TempDir old_root;
  const fs::path old_folder = old_root / "data/com.lorvane.kesto-backup";
  for (const char* file : {"backup_app.sqlite3", "backup_app.sqlite3-wal", "backup_app.sqlite3-shm",
                           "logs/kesto-backup.log"}) {
    write_file(old_folder / file, "x");
    fs::permissions(old_folder / file, fs::perms(0644));
  }
  fs::permissions(old_folder, fs::perms(0755));
  fs::permissions(old_folder / "logs", fs::perms(0755));
  const auto old_path =
      resolve_database_path(env_of({{"XDG_DATA_HOME", (old_root / "data").string()}}));
  ASSERT_TRUE(old_path) << old_path.error();
  ASSERT_TRUE(claim_data_folder(*old_path));
  EXPECT_EQ(mode_of(old_folder), 0700u);
  EXPECT_EQ(mode_of(old_folder / "logs"), 0700u);
  for (const char* file : {"backup_app.sqlite3", "backup_app.sqlite3-wal", "backup_app.sqlite3-shm",
                           "logs/kesto-backup.log"}) {
    EXPECT_EQ(mode_of(old_folder / file), 0600u) << file;
    // The one-byte content must survive, so tightening may change modes but never truncate or
    // recreate a file.
    EXPECT_EQ(testing::read_file(old_folder / file), "x") << file;
  }
}

TEST(ClaimDataFolder, HoldsAnExclusiveLockThatAnotherHolderRefuses) {
  TempDir root;
  const auto path = resolve_database_path(env_of({{"XDG_DATA_HOME", root.path().string()}}));
  ASSERT_TRUE(path) << path.error();
  const fs::path lock = fs::path(*path).parent_path() / ".kesto-backup.lock";
  ASSERT_TRUE(claim_data_folder(*path));
  // A second opening of the lock file would conflict with the first even inside one process, so
  // this passes only if the claim recognises a folder it already holds.
  EXPECT_TRUE(claim_data_folder(*path)) << "this process holds it already";

  // Another open of the file stands for another process: flock locks belong to one opening.
  const int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // LOCK_NB makes the refusal come back at once; without it the test would block on a lock its own
  // process holds.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);

  TempDir second_root;
  const auto second =
      resolve_database_path(env_of({{"XDG_DATA_HOME", second_root.path().string()}}));
  ASSERT_TRUE(second) << second.error();
  const fs::path second_folder = fs::path(*second).parent_path();
  // Here the test takes the lock first, through its own opening, so the claim meets a holder it
  // does not know.
  const int holder =
      ::open((second_folder / ".kesto-backup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto refused = claim_data_folder(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "le dossier de données " + second_folder.string() +
                                 " est déjà utilisé par une autre instance de Kesto Backup");
  EXPECT_FALSE(fs::exists(*second)) << "nothing is touched without the lock";
  ::close(holder);
  // Closing the descriptor freed the lock, so the same claim now succeeds: a refused attempt must
  // leave nothing behind that blocks a later one.
  EXPECT_TRUE(claim_data_folder(*second));
}

}  // namespace
}  // namespace kesto
