// Faults at the system-call boundary. strace injects errors into the engine's own calls while a
// child copy of this program backs up or restores (FaultChild.Run, which does nothing otherwise),
// and a destination that really fills up is a small tmpfs mounted in a mount namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/backup.h"
#include "core/restore.h"
#include "core/store.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/request_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The cases that inject into the second write need content that takes more than one write, so that
// the fault arrives when part of the copy is already on disk.
const std::string kBig = testing::random_bytes(3 << 20, 11);  // three chunks of the copy

// An empty optional means success. For an Io error only the system's own message is kept, without
// the path, which lets the case tables spell out the whole line, such as "io Read-only file
// system".
std::string outcome_line(const std::optional<EngineError>& error) {
  if (!error) {
    return "ok";
  }
  if (const auto* io = error->get_if<EngineError::Io>()) {
    return "io " + io->error.message();
  }
  return "error " + technical_text(*error);
}

// Each failure goes on its own line after the head, with no newline at the end. A run without
// failures returns the head unchanged, so a test that expects the bare outcome line also proves
// that no single file was reported.
std::string with_lines(std::string head, const FailureLog& failures) {
  for (const auto& line : failures.messages()) {
    head += "\n" + line;
  }
  return head;
}

// Every file already in the store, as the base catalogue of a job that stored them.
BaseCatalog stored_as_base(const fs::path& store) {
  // Only the relative path and the size describe the real file; the time is the present one and
  // the digest is a default value. Use this only where stored files need to be known by name, not
  // by content.
  BaseCatalog base;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      base.emplace(fs::relative(entry.path(), store).string(),
                   BaseEntry{entry.file_size(), now_utc(), Digest(), 1});
    }
  }
  return base;
}

// The stop flag is never set, so a run ends by finishing or by an error. The result is the outcome
// line followed by the failure lines, the same form that restore_all gives.
std::string back_up(const fs::path& source, const fs::path& store, BackupType type) {
  std::atomic<bool> no{false};
  RunProgress progress;
  FailureLog failures;
  BackupRequest request = testing::backup_request(source, store, type);
  // The mirror run gets a base naming what the store already holds; a full run is left with the
  // request as the fixture built it.
  if (type == BackupType::mirror) {
    request.base = stored_as_base(store);
  }
  const auto outcome = backup_folder(request, no, progress, failures);
  // A run that returned a value becomes an empty optional here, which outcome_line prints as "ok".
  return with_lines(outcome_line(outcome ? std::nullopt : std::optional(outcome.error())),
                    failures);
}

// The entries come from the files found in the store, and their sizes and digests are taken just
// before the restore. Any error in the result therefore comes from the restore or the injected
// fault, not from an outdated catalogue.
std::string restore_all(const fs::path& store, const fs::path& target) {
  const std::atomic<bool> no{false};
  std::vector<RestoreEntry> entries;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    if (entry.is_regular_file()) {
      entries.push_back({fs::relative(entry.path(), store).string(), entry.file_size(),
                         *digest_file(entry.path(), no)});
    }
  }
  // Directory iteration has no fixed order. Sorting gives each run the same list, here a.txt,
  // big.bin, sub/c.txt, so an injection that counts calls can be expected to hit the same file;
  // the refused case counts on a.txt.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
  FailureLog failures(FailureLog::Wording::restore);
  // The part tag is fixed because it becomes part of the temporary file's name. The restore test
  // limits its write fault to target/big.bin.fa17fa17fa17.kesto-part and must know that name
  // beforehand.
  const auto report = restore_entries({.store_root = store,
                                       .target_root = target,
                                       .entries = entries,
                                       .conflict = ConflictRule::overwrite,
                                       .part_tag = "fa17fa17fa17"},
                                      no, nullptr, failures);
  std::string head = outcome_line(report ? std::nullopt : std::optional(report.error()));
  // The counts exist only in a finished restore. Two files restored and one failed give "ok 2 1".
  if (report) {
    head += " " + std::to_string(report->counts.files_restored) + " " +
            std::to_string(report->counts.files_failed);
  }
  return with_lines(head, failures);
}

// The child's half of run_injected. All its input comes through the environment, and its result
// goes to a file because both output streams of the child point to /dev/null.
TEST(FaultChild, Run) {
  const char* op = std::getenv("KESTO_FAULT_OP");
  // In an ordinary test run the variable is unset and the test skips itself, so nothing is backed
  // up or restored outside strace.
  if (op == nullptr) {
    GTEST_SKIP() << "run by the fault tests under strace";
  }
  const fs::path from = std::getenv("KESTO_FAULT_FROM");
  const fs::path to = std::getenv("KESTO_FAULT_TO");
  const std::string what = op;
  // Any other operation name means a full backup.
  const std::string result = what == "restore"  ? restore_all(from, to)
                             : what == "mirror" ? back_up(from, to, BackupType::mirror)
                                                : back_up(from, to, BackupType::full);
  write_file(std::getenv("KESTO_FAULT_OUT"), result);
}

// Runs FaultChild.Run under strace with one injection, limited to the calls on paths; returns
// what the child wrote, or nothing when it could not run (strace missing or not allowed).
std::optional<std::string> run_injected(const std::string& op, const fs::path& from,
                                        const fs::path& to, const std::string& inject,
                                        const std::vector<fs::path>& paths, const fs::path& out) {
  // The link must be read before the exec: afterwards /proc/self/exe would name strace, not this
  // program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // With -f strace also follows threads and child processes, so calls made by worker threads get
  // the injected error too. Its own log is thrown away.
  std::vector<std::string> args = {"strace",          "-f", "-qq", "-o", "/dev/null", "-e",
                                   "inject=" + inject};
  // Without a path filter the fault would also strike the loader and the test framework, and the
  // child would die before reaching the engine.
  for (const auto& path : paths) {
    args.insert(args.end(), {"-P", path.string()});
  }
  args.insert(args.end(), {self, "--gtest_filter=FaultChild.Run"});
  // The variables are set after the fork, so this process keeps its environment clean for later
  // tests. If strace cannot be started, _exit leaves the child at once, without running
  // destructors or exit handlers that belong to the parent, such as the removal of a temporary
  // folder.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("KESTO_FAULT_OP", op.c_str(), 1);
    ::setenv("KESTO_FAULT_FROM", from.c_str(), 1);
    ::setenv("KESTO_FAULT_TO", to.c_str(), 1);
    ::setenv("KESTO_FAULT_OUT", out.c_str(), 1);
    // The pointers lead into the strings of args, which must stay alive and unchanged until
    // execvp. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  // The wait makes sure the child is finished before its result is looked for. The exit status is
  // not used: the existence of the file decides. That is why out must not exist beforehand, which
  // the callers ensure with a new folder for each run.
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!fs::exists(out)) {
    return std::nullopt;
  }
  return read_file(out);
}

// Only the end of the name is compared, so a temporary file with a tag in the middle of its name
// is found as well as one without.
bool has_part_files(const fs::path& root) {
  const auto names = list_tree(root);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.ends_with(kPartSuffix); });
}

// One fault and the text it must produce. The field what is printed when a check fails, and it
// also selects the one case in each table whose expected text gets a failure line with the test
// folder's path in it.
struct InjectedCase {
  const char* what;
  // A strace injection: the system calls, the error they return and, with when=, which call is
  // hit. Without when= each matching call fails.
  const char* inject;
  std::vector<std::string> paths;  // relative to the test folder
  std::string result;              // first line, then the failure lines
};

// Three things are checked for each fault: the exact outcome, that no temporary file is left, and
// that big.bin is either the old copy or the complete new one.
TEST(InjectedFaults, AFullReadOnlyFailingOrGoneStoreOrAGoneSourceEndsTheRunAndDamagesNothing) {
  const std::string full = "io No space left on device";
  // The error decides how far a fault reaches. Reading a.txt with EIO costs that file alone and
  // the run still ends "ok", while ENOTCONN from the same read means the whole source is gone and
  // ends the run.
  const InjectedCase cases[] = {
      {"full in the middle of a copy",
       "write:error=ENOSPC:when=2",
       {"store/big.bin.kesto-part"},
       full},
      {"failing medium", "write:error=EIO", {"store/big.bin.kesto-part"}, "io Input/output error"},
      {"quota when creating a copy",
       "openat:error=EDQUOT:when=2",
       {"store"},
       "io Disk quota exceeded"},
      {"no room for a folder", "mkdirat:error=ENOSPC", {"store"}, full},
      {"read-only when renaming",
       "renameat,renameat2:error=EROFS",
       {"store"},
       "io Read-only file system"},
      {"flush fails", "syncfs:error=EIO", {"store"}, "io Input/output error"},
      {"source file unreadable", "read:error=EIO", {"src/a.txt"}, "ok"},
      {"share gone while writing",
       "write:error=ENOTCONN",
       {"store/big.bin.kesto-part"},
       "io Transport endpoint is not connected"},
      {"stale share when renaming",
       "renameat,renameat2:error=ESTALE",
       {"store"},
       "io Stale file handle"},
      {"source share gone",
       "read:error=ENOTCONN",
       {"src/a.txt"},
       "io Transport endpoint is not connected"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "src/big.bin", kBig);
    write_file(dir / "src/sub/c.txt", "charlie");
    // An earlier copy has to be there, since replacing it is the moment when stored data could be
    // lost.
    write_file(dir / "store/big.bin", "previous copy");
    std::vector<fs::path> paths;
    for (const auto& path : c.paths) {
      paths.push_back(dir / path);
    }
    const auto result =
        run_injected("full", dir / "src", dir / "store", c.inject, paths, dir / "result");
    if (!result) {
      // The skip leaves the whole test, not just this case; if strace cannot run once, the other
      // cases would fare no better.
      GTEST_SKIP() << "strace cannot run the engine here";
    }
    std::string expected = c.result;
    if (std::string_view(c.what) == "source file unreadable") {
      expected +=
          "\nFichier non sauvegardé : " + (dir / "src/a.txt").string() + " (Input/output error)";
    }
    // The comparison is exact, so an additional failure line breaks the test as surely as a wrong
    // outcome.
    EXPECT_EQ(*result, expected) << c.what;
    EXPECT_FALSE(has_part_files(dir / "store")) << c.what;
    // Both contents are right because the cases stop at different points. A fault in writing
    // big.bin leaves the previous copy, while the unreadable a.txt does not keep big.bin from
    // being replaced.
    const std::string big = read_file(dir / "store/big.bin");
    EXPECT_TRUE(big == "previous copy" || big == kBig) << c.what;
  }
}

// stale.txt has no counterpart in the source, so the mirror must delete it, and the deletion is
// the call that fails. A read-only store ends the run instead of counting as one file's failure,
// and the file stays.
TEST(InjectedFaults, AMirrorDeletionOnAReadOnlyStoreEndsTheRun) {
  TempDir dir;
  write_file(dir / "src/a.txt", "alpha");
  write_file(dir / "store/old/stale.txt", "gone from the source");
  const auto result = run_injected("mirror", dir / "src", dir / "store", "unlinkat:error=EROFS",
                                   {dir / "store/old"}, dir / "result");
  if (!result) {
    GTEST_SKIP() << "strace cannot run the engine here";
  }
  EXPECT_EQ(*result, "io Read-only file system");
  EXPECT_EQ(read_file(dir / "store/old/stale.txt"), "gone from the source");
}

// A target that is full, read-only or failing ends the restore. A file that cannot be opened for
// lack of permission is only counted, and the others are still restored: of three entries the last
// case gives "ok 2 1".
TEST(InjectedFaults, AFullOrFailingTargetEndsTheRestoreOtherWriteErrorsAreFailures) {
  const InjectedCase cases[] = {
      {"full in the middle of a copy",
       "write:error=ENOSPC:when=2",
       {"target/big.bin.fa17fa17fa17.kesto-part"},
       "io No space left on device"},
      {"read-only when renaming",
       "renameat,renameat2:error=EROFS",
       {"target"},
       "io Read-only file system"},
      {"flush fails", "syncfs:error=EIO", {"target"}, "io Input/output error"},
      {"one file refused", "openat:error=EACCES:when=2", {"target"}, "ok 2 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "store/a.txt", "alpha");
    write_file(dir / "store/big.bin", kBig);
    write_file(dir / "store/sub/c.txt", "charlie");
    // restore_all uses the overwrite rule, so this file is due to be replaced. It must survive
    // whole if the restore ends before that.
    write_file(dir / "target/big.bin", "mine");
    std::vector<fs::path> paths;
    for (const auto& path : c.paths) {
      paths.push_back(dir / path);
    }
    const auto result =
        run_injected("restore", dir / "store", dir / "target", c.inject, paths, dir / "result");
    if (!result) {
      GTEST_SKIP() << "strace cannot run the engine here";
    }
    std::string expected = c.result;
    if (std::string_view(c.what) == "one file refused") {
      expected += "\nNon restauré : " + (dir / "target/a.txt").string() + " (Permission denied)";
    }
    EXPECT_EQ(*result, expected) << c.what;
    EXPECT_FALSE(has_part_files(dir / "target")) << c.what;
    const std::string big = read_file(dir / "target/big.bin");
    EXPECT_TRUE(big == "mine" || big == kBig) << c.what;
  }
}

// Runs body in a child process with a mount namespace of its own in which a tmpfs of size is
// mounted at where; nothing when mounting is refused.
std::optional<std::string> on_small_tmpfs(const fs::path& where, const char* size,
                                          const std::function<std::string()>& body) {
  // The marker starts with a control character so that it cannot be mistaken for a body's result,
  // which begins with an outcome line such as "ok" or "io".
  const std::string refused = "\x01refused";
  // unshare changes the calling process, so it happens in a child. The namespace and its tmpfs
  // vanish when that child ends, and nothing has to be unmounted.
  const std::string result = testing::run_in_child([&] {
    const std::string options = std::string("size=") + size;
    // The order matters. The mounts are made private before the tmpfs is added; otherwise, where
    // mounts are shared, it could appear in the parent's namespace too. The first step refused
    // stops the rest.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return refused;
    }
    // The body must look at the files itself and return what it found as text, because the tmpfs
    // cannot be seen from the parent.
    return body();
  });
  if (result == refused) {
    return std::nullopt;
  }
  return result;
}

// Four files of 200 KiB need 800 KiB, but the disk has 512. Two fit, 400 KiB, and the space runs
// out within the third at the latest.
TEST(FullDestination, ABackupOntoAFullDiskFailsAndKeepsWhatWasStored) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    write_file(dir / ("src/f" + std::to_string(i)), testing::random_bytes(200 << 10, i));
  }
  fs::create_directories(dir / "store");
  const auto result = on_small_tmpfs(dir / "store", "512k", [&] {
    // This has to be written inside the body: a file put into the folder earlier would be hidden
    // beneath the mount.
    write_file(dir / "store/kept.txt", "stored earlier");
    std::string out = back_up(dir / "src", dir / "store", BackupType::full) + "\n";
    out += has_part_files(dir / "store") ? "temporary file left\n" : "";
    out += read_file(dir / "store/kept.txt") + "\n";
    // Files that were stored before the space ran out may stay, provided they are complete. Only
    // deviations add text, so a good run returns just the outcome and the content of kept.txt.
    for (const auto& name : list_tree(dir / "store")) {
      if (name != "kept.txt" && read_file(dir / "store" / name) != read_file(dir / "src" / name)) {
        out += "partial copy " + name + "\n";
      }
    }
    return out;
  });
  if (!result) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  }
  EXPECT_EQ(*result, "io No space left on device\nstored earlier\n");
}

// The sizes are those of the backup test, now with the full disk on the restore side. Any file
// found in the target must equal its stored copy.
TEST(FullDestination, ARestoreOntoAFullDiskFailsAndLeavesNoPartialFile) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    write_file(dir / ("store/f" + std::to_string(i)), testing::random_bytes(200 << 10, i));
  }
  fs::create_directories(dir / "target");
  const auto result = on_small_tmpfs(dir / "target", "512k", [&] {
    std::string out = restore_all(dir / "store", dir / "target") + "\n";
    out += has_part_files(dir / "target") ? "temporary file left\n" : "";
    for (const auto& name : list_tree(dir / "target")) {
      if (read_file(dir / "target" / name) != read_file(dir / "store" / name)) {
        out += "partial copy " + name + "\n";
      }
    }
    return out;
  });
  if (!result) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  }
  EXPECT_EQ(*result, "io No space left on device\n");
}

}  // namespace
}  // namespace kesto
