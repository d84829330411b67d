/*
 * Checks restoring stored files into a target folder: the names chosen on a conflict, what is
 * refused, and what the report and the failure log then say. Most of the restore tests share a
 * fixture that fills a store with three files and lists them as catalogue entries; a test then
 * alters the store or the target, runs a restore through the fixture's helper, and compares the
 * target tree, the counts and the log. Two tests call restore_entries directly, to pass their own
 * environment, roots or cancel flag. The remaining tests exercise the pure helpers for names,
 * rules and path containment without a store.
 */
#include "core/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "core/store.h"
#include "core/tests/engine_fixture.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(KeepBothPath, InsertsTheSuffixBeforeTheLastExtension) {
  TempDir dir;
  const struct {
    const char* existing;
    const char* expected;
  } cases[] = {
      {"report.pdf", "report (restauré).pdf"}, {".profile", ".profile (restauré)"},
      {"notes.", "notes (restauré)."},         {"archive.tar.gz", "archive.tar (restauré).gz"},
      {"README", "README (restauré)"},         {"..x", ". (restauré).x"},
  };
  // Each name must exist first, since the suffix is what a taken name leads to. The cases can
  // share one folder because no case's file bears a name another case expects.
  for (const auto& c : cases) {
    write_file(dir / c.existing, "x");
    EXPECT_EQ(keep_both_path(dir / c.existing), dir / c.expected) << c.existing;
  }
  // Taken names are passed over, a dangling link counts as taken.
  write_file(dir / "report (restauré).pdf", "x");
  // An existence check that follows links would report this name as free, because its target does
  // not exist. Passing over it makes 3 the first free number.
  fs::create_symlink(dir / "nowhere", dir / "report (restauré 2).pdf");
  EXPECT_EQ(keep_both_path(dir / "report.pdf"), dir / "report (restauré 3).pdf");
}

// The plain name, the unnumbered suffix and the numbers 2 to 1000 are all taken, so counting gives
// up and a time in whole seconds since the epoch takes the number's place.
TEST(KeepBothPath, AfterAThousandNamesUsesTheTime) {
  TempDir dir;
  write_file(dir / "x.txt", "x");
  write_file(dir / "x (restauré).txt", "x");
  for (int n = 2; n <= 1000; ++n) {
    write_file(dir / ("x (restauré " + std::to_string(n) + ").txt"), "x");
  }
  // Kept in a named string because std::smatch holds iterators into the string it matched; a
  // temporary would be gone before match[1] is read.
  const std::string name = keep_both_path(dir / "x.txt").filename().string();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(x \(restauré (\d+)\)\.txt)"))) << name;
  // Read after the name was made, so it can be slightly later than the time in the name; the
  // tolerance of 5 seconds absorbs that.
  const auto now = std::chrono::floor<std::chrono::seconds>(now_utc()).time_since_epoch().count();
  EXPECT_NEAR(std::stoll(match[1]), now, 5);
}

// Holds one store, one target and the options of the next restore. Tests set the option fields
// before calling restore(), and a field keeps its value for later calls in the same test until it
// is changed.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("a.txt", "alpha");
    add("dir/b.txt", "bravo");
    // The one entry without a digest, so that tests can tell a copy that is checked from one that
    // cannot be.
    add("c.txt", "charlie", /*with_digest=*/false);
  }

  // Writes the stored copy and catalogues it as it is at this moment. A test that rewrites the
  // file afterwards leaves the entry's size and digest as they were, which is how a damaged copy
  // is simulated.
  void add(const std::string& path, std::string_view content, bool with_digest = true) {
    write_file(store / path, content);
    const std::atomic<bool> no{false};
    entries.push_back(RestoreEntry{path, content.size(),
                                   with_digest ? *digest_file(store / path, no) : std::string{}});
  }

  // Restores the entries in only, or all catalogued ones when only is empty, so an empty request
  // cannot be made through this helper. The progress count and the log start afresh on each call:
  // after two restores, failures describes the second alone.
  tl::expected<RestoreReport, EngineError> restore(ConflictRule rule, bool verify = true,
                                                   const std::vector<RestoreEntry>& only = {}) {
    progress_calls = 0;
    failures = std::make_unique<FailureLog>(FailureLog::Wording::restore);
    RestoreRequest request{.store_root = store,
                           .target_root = target,
                           .entries = only.empty() ? entries : only,
                           .conflict = rule,
                           .verify = verify};
    request.protected_folders = protected_folders;
    request.part_tag = part_tag;
    request.before_part = before_part;
    const std::atomic<bool> no{false};
    return restore_entries(
        request, no, [&](const RestoreCounts&) { ++progress_calls; }, *failures);
  }

  // Must stay declared before store and target, whose initialisers are built from it. Members are
  // initialised in order of declaration.
  TempDir dir;
  fs::path store = dir / "store";
  // Several levels deep and not created by the fixture, so a plain restore also has to make the
  // target and its parents.
  fs::path target = dir / "elsewhere/not/yet/there";
  std::vector<RestoreEntry> entries;
  std::vector<ProtectedFolder> protected_folders;
  std::string part_tag;
  std::function<void(const fs::path&)> before_part;
  std::vector<RestoreEntry> only_long;
  std::unique_ptr<FailureLog> failures;
  int progress_calls = 0;
};

TEST_F(RestoreTest, KeepBothThreeTimesGivesThePlainNameThenTheTwoSuffixes) {
  const Instant when = Instant{std::chrono::sys_days{std::chrono::year{2022} / 1 / 2}};
  // An old, fixed time on the stored copy, so that the check on the restored file cannot pass by
  // accident with the time of the restore.
  testing::set_mtime(store / "a.txt", when);
  for (int round = 0; round < 3; ++round) {
    const auto report = restore(ConflictRule::keep_both);
    ASSERT_TRUE(report.has_value()) << technical_text(report.error());
    // Three files restored, none skipped, missing or corrupted, and 17 bytes written: alpha 5,
    // bravo 5, charlie 7.
    EXPECT_EQ(report->counts, (RestoreCounts{3, 0, 0, 0, 17}));
    EXPECT_LE(report->started_at, report->finished_at);
    EXPECT_EQ(progress_calls, 3);
  }
  // In byte order a space sorts before both the dot and the closing bracket, hence "a (restauré
  // 2).txt", then "a (restauré).txt", then "a.txt".
  EXPECT_EQ(
      testing::list_tree(target),
      (std::vector<std::string>{"a (restauré 2).txt", "a (restauré).txt", "a.txt",
                                "c (restauré 2).txt", "c (restauré).txt", "c.txt", "dir/",
                                "dir/b (restauré 2).txt", "dir/b (restauré).txt", "dir/b.txt"}));
  EXPECT_EQ(read_file(target / "dir/b (restauré 2).txt"), "bravo");
  EXPECT_EQ(testing::mtime_of(target / "a (restauré).txt"), when);
  EXPECT_TRUE(failures->messages().empty());
}

// The folders a restore makes take the bits of their stored counterparts; the target's own
// folders keep theirs.
TEST_F(RestoreTest, RestoredFoldersKeepTheirStoredPermissionBits) {
  add("secret/e.txt", "echo");
  fs::permissions(store / "secret", fs::perms(0700));
  // Two stored folders with different bits, so that one fixed mode given to all new folders could
  // not satisfy both checks.
  fs::permissions(store / "dir", fs::perms(0750));
  fs::create_directories(target);
  // Set explicitly because the process's umask may trim the mode when a folder is created. The
  // target has no counterpart among the stored folders to copy from, so its wide-open bits must
  // survive.
  fs::permissions(target, fs::perms(0777));
  ASSERT_TRUE(restore(ConflictRule::overwrite));
  struct stat st {};
  ASSERT_EQ(::stat((target / "secret").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((target / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(RestoreTest, SkipLeavesTheExistingFileOverwriteReplacesIt) {
  write_file(target / "a.txt", "mine");
  const auto skipped = restore(ConflictRule::skip);
  ASSERT_TRUE(skipped.has_value());
  // The skipped file adds nothing to the byte count: bravo and charlie make 12.
  EXPECT_EQ(skipped->counts, (RestoreCounts{2, 1, 0, 0, 12}));
  EXPECT_EQ(read_file(target / "a.txt"), "mine");

  const auto overwritten = restore(ConflictRule::overwrite);
  ASSERT_TRUE(overwritten.has_value());
  EXPECT_EQ(overwritten->counts.files_restored, 3u);
  EXPECT_EQ(read_file(target / "a.txt"), "alpha");
  // The full listing also shows that no temporary file stays behind after a replacement.
  EXPECT_EQ(testing::list_tree(target),
            (std::vector<std::string>{"a.txt", "c.txt", "dir/", "dir/b.txt"}));
}

TEST_F(RestoreTest, ChangedStoredCopiesAreCorruptedOnlyWhenVerifying) {
  // Same length as the catalogued content, so the size gives nothing away and the digest alone
  // reveals the change.
  write_file(store / "a.txt", "ALPHA");    // rewritten after it was catalogued
  write_file(store / "c.txt", "CHARLIE");  // no digest: never checked
  const auto verified = restore(ConflictRule::overwrite);
  ASSERT_TRUE(verified.has_value());
  // The corrupted copy adds no bytes: bravo 5 and CHARLIE 7 make 12.
  EXPECT_EQ(verified->counts, (RestoreCounts{2, 0, 0, 1, 12}));
  EXPECT_FALSE(fs::exists(target / "a.txt"));
  EXPECT_EQ(read_file(target / "c.txt"), "CHARLIE");
  EXPECT_EQ(failures->messages(),
            (std::vector<std::string>{"Non restauré : " + (store / "a.txt").string() +
                                      " (le fichier sauvegardé ne correspond plus à son "
                                      "empreinte)"}));

  // The target still lacks a.txt here, so finding ALPHA there shows that this run wrote the
  // changed bytes.
  const auto unverified = restore(ConflictRule::overwrite, /*verify=*/false);
  ASSERT_TRUE(unverified.has_value());
  EXPECT_EQ(unverified->counts.files_restored, 3u);
  EXPECT_EQ(read_file(target / "a.txt"), "ALPHA");
}

// Refused paths, absent copies, folders, links and pipes in the store all count as missing; a link
// is never followed, even to a file with the right content, and a pipe is never waited on.
TEST_F(RestoreTest, MissingCopiesAndRefusedPathsAreCountedMissing) {
  fs::remove(store / "a.txt");
  fs::remove(store / "dir/b.txt");
  fs::create_directory(store / "dir/b.txt");  // a folder where the copy was
  // The right content, placed outside the store. Since c.txt has no digest and the size agrees, a
  // restore that followed the link would notice nothing and count the file as restored.
  write_file(dir / "charlie", "charlie");
  fs::remove(store / "c.txt");
  fs::create_symlink(dir / "charlie", store / "c.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here: a
  // restore that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((store / "pipe").c_str(), 0600), 0);
  std::vector<RestoreEntry> only = entries;
  only.push_back({"../escape.txt", 1, ""});
  only.push_back({"/etc/passwd", 1, ""});
  only.push_back({"pipe", 0, ""});
  const auto report = restore(ConflictRule::keep_both, true, only);
  ASSERT_TRUE(report.has_value());
  // The six are a.txt, the folder at dir/b.txt, the link at c.txt, the pipe and the two refused
  // paths.
  EXPECT_EQ(report->counts, (RestoreCounts{0, 0, 6, 0, 0, 0}));
  // The four that do are a.txt, dir/b.txt, c.txt and pipe. The log is the other way round: a
  // missing copy gets no line, a refused path gets one.
  EXPECT_EQ(progress_calls, 4);  // refused paths make no progress call
  EXPECT_EQ(failures->messages(),
            (std::vector<std::string>{"Non restauré : ../escape.txt (chemin de catalogue refusé)",
                                      "Non restauré : /etc/passwd (chemin de catalogue refusé)"}));
  // Not even the folder dir is made for a copy that turns out to be missing.
  EXPECT_EQ(testing::list_tree(target), std::vector<std::string>{});
}

// A user's own file under the old temporary name, and another restore's temporary file, are never
// touched: each restore writes under a name carrying its own tag, created anew, and removes only
// what it created.
TEST_F(RestoreTest, TemporaryNamesAreTheRestoresOwn) {
  fs::create_directories(target / "dir");
  write_file(target / "a.txt.kesto-part", "the user's own");
  write_file(target / ("dir/b.txt." + std::string(12, '0') + ".kesto-part"), "another restore's");
  std::vector<fs::path> parts;
  part_tag = "5eed5eed5eed";
  // Called with the temporary path before the file is created, so a caller can note the name in
  // time to clean up after an interruption. The calls come in the order of the entries.
  before_part = [&](const fs::path& part) {
    parts.push_back(part);
    EXPECT_FALSE(fs::exists(part)) << part;  // recorded before it exists
  };
  const auto report = restore(ConflictRule::overwrite);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->counts.files_restored, 3u);
  EXPECT_EQ(parts, (std::vector<fs::path>{target / "a.txt.5eed5eed5eed.kesto-part",
                                          target / "dir/b.txt.5eed5eed5eed.kesto-part",
                                          target / "c.txt.5eed5eed5eed.kesto-part"}));
  EXPECT_EQ(read_file(target / "a.txt.kesto-part"), "the user's own");
  EXPECT_EQ(read_file(target / ("dir/b.txt." + std::string(12, '0') + ".kesto-part")),
            "another restore's");

  // A file already under this restore's own temporary name is not this restore's: it stays, and
  // the entry fails instead.
  before_part = nullptr;
  write_file(target / "a.txt.5eed5eed5eed.kesto-part", "planted");
  const auto again = restore(ConflictRule::overwrite);
  // One blocked entry does not end the restore: the other two files are replaced as usual.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->counts.files_restored, 2u);
  EXPECT_EQ(again->counts.files_failed, 1u);
  EXPECT_EQ(read_file(target / "a.txt.5eed5eed5eed.kesto-part"), "planted");

  // Two restores tagged apart, of one file into one folder, do not meet.
  EXPECT_NE(new_restore_part_tag(), new_restore_part_tag());
  EXPECT_TRUE(std::regex_match(new_restore_part_tag(), std::regex("[0-9a-f]{12}")));
  // A name already at 255 bytes must lose its end to make room. The addition takes 24 bytes, a
  // dot, 12 for the tag and 11 for .kesto-part, which leaves 231 of the original.
  const std::string longest(255, 'n');
  EXPECT_EQ(restore_part_name(longest, "5eed5eed5eed"),
            std::string(231, 'n') + ".5eed5eed5eed.kesto-part");
}

// No entry lands at or in a protected folder below the target; its siblings are restored.
TEST_F(RestoreTest, ProtectedFoldersReceiveNothing) {
  fs::create_directories(target / "dir");
  // The first value is a path relative to the target, the second the reason that appears in
  // brackets in the failure line.
  protected_folders = {{"dir", "protégé"}};
  const auto report = restore(ConflictRule::overwrite);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->counts.files_restored, 2u);
  EXPECT_EQ(report->counts.files_failed, 1u);
  EXPECT_EQ(
      failures->messages(),
      std::vector<std::string>{"Non restauré : " + (target / "dir/b.txt").string() + " (protégé)"});
  EXPECT_FALSE(fs::exists(target / "dir/b.txt"));
  // The first entry names a file's own path, which is protected just as a folder's content is. The
  // second shares only its first letters with dir, so dir/b.txt is restored along with c.txt.
  protected_folders = {{"a.txt", "protégé"}, {"di", "protégé"}};
  EXPECT_EQ(restore(ConflictRule::overwrite)->counts.files_restored, 2u);  // dir is not di
}

// keep_both of a name near the 255-byte limit shortens the stem, never the mark or the extension.
TEST_F(RestoreTest, KeepBothOfALongNameFitsTheLimit) {
  // Valid as it stands, but the suffix would take the name over the limit: 250 + 12 = 262 bytes.
  const std::string stem(246, 'e');  // with ".pdf": 250 bytes
  add(stem + ".pdf", "long");
  only_long = {entries.back()};
  fs::create_directories(target);
  write_file(target / (stem + ".pdf"), "mine");
  for (int round = 0; round < 2; ++round) {
    const auto report = restore(ConflictRule::keep_both, true, only_long);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->counts.files_restored, 1u) << failures->messages().front();
  }
  // Sizes are in bytes, and é takes two in UTF-8: this mark is 12 bytes long and the numbered one
  // 14. The stem is therefore cut to 255 - 12 - 4 = 239 bytes, then to 237.
  const std::string mark = " (restauré)";
  const std::string second = " (restauré 2)";
  EXPECT_EQ(read_file(target / (stem.substr(0, 255 - mark.size() - 4) + mark + ".pdf")), "long");
  EXPECT_EQ(read_file(target / (stem.substr(0, 255 - second.size() - 4) + second + ".pdf")),
            "long");
  EXPECT_EQ(read_file(target / (stem + ".pdf")), "mine");
}

// Each case plants one obstacle that blocks exactly one of the three entries. The other two must
// still be restored, and the single failure line must name the path in the target where the
// obstacle stands, not the place a link leads to.
TEST_F(RestoreTest, NothingIsEverWrittenOutsideTheTarget) {
  const fs::path outside = dir / "outside";
  const std::string link =
      " (un lien symbolique se trouve sur le chemin de la copie : rien n'est écrit à travers lui)";
  const struct {
    const char* what;
    std::function<void()> plant;
    ConflictRule rule;
    std::string line;  // the one failure line
  } cases[] = {
      {"a link at a parent", [&] { fs::create_directory_symlink(outside, target / "dir"); },
       ConflictRule::keep_both, (target / "dir").string() + link},
      {"a chain of two links",
       [&] {
         // The line must name dir, the link met on the way to b.txt, and not hop, which dir leads
         // to.
         fs::create_directory_symlink(outside, target / "hop");
         fs::create_directory_symlink(target / "hop", target / "dir");
       },
       ConflictRule::keep_both, (target / "dir").string() + link},
      {"a link at the file's own name",
       [&] {
         // Even overwrite, which replaces ordinary files, must leave a link at the file's own name
         // alone.
         write_file(outside / "a.txt", "theirs");
         fs::create_symlink(outside / "a.txt", target / "a.txt");
       },
       ConflictRule::overwrite,
       (target / "a.txt").string() +
           " (un lien symbolique occupe cet emplacement : il n'est pas remplacé)"},
      {"a file where a folder is needed", [&] { write_file(target / "dir", "mine"); },
       ConflictRule::overwrite, (target / "dir").string() + " (Not a directory)"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's obstacle with everything else. remove_all deletes a link itself
    // and does not go through it.
    fs::remove_all(target);
    fs::remove_all(outside);
    fs::create_directories(target);
    fs::create_directories(outside);
    c.plant();
    // Taken after planting, because one case puts a file of its own in the outside folder.
    const auto before = testing::list_tree(outside);
    const auto report = restore(c.rule);
    ASSERT_TRUE(report.has_value()) << c.what;
    EXPECT_EQ(report->counts.files_restored, 2u) << c.what;
    EXPECT_EQ(report->counts.files_failed, 1u) << c.what;
    EXPECT_EQ(testing::list_tree(outside), before) << c.what;
    EXPECT_EQ(failures->messages(), std::vector<std::string>{"Non restauré : " + c.line}) << c.what;
  }
  // A link planted between two restores.
  fs::remove_all(target);
  fs::remove_all(outside);
  fs::create_directories(outside);
  // This first run makes dir a real folder. What was found then must not be relied on in the next
  // run, which meets a link in its place.
  ASSERT_EQ(restore(ConflictRule::overwrite)->counts.files_restored, 3u);
  fs::remove_all(target / "dir");
  fs::create_directory_symlink(outside, target / "dir");
  const auto again = restore(ConflictRule::overwrite);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->counts.files_failed, 1u);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RestoreTest, WhatIsCheckedIsWhatIsWritten) {
  // The stored copy is replaced by other bytes (a backup running meanwhile) at its first or
  // second opening: either the restored file is the catalogued content or it is not written.
  for (const int damaged_at : {1, 2}) {
    // Without this, a file restored in the first round would hide a refusal in the second.
    fs::remove_all(target);
    write_file(store / "a.txt", "alpha");
    testing::RecordingEnv env;
    int opens = 0;
    env.on_open = [&](const fs::path& path) {
      // The path is compared first, so openings of other files are not counted. If the copy is
      // opened just once, the second round damages nothing and must simply restore alpha.
      if (path == store / "a.txt" && ++opens == damaged_at) {
        write_file(store / "a.txt", "ALPHA");
      }
    };
    FailureLog log(FailureLog::Wording::restore);
    const std::atomic<bool> no{false};
    // Called directly because the fixture's helper takes no environment. entries[0] is a.txt,
    // which has a digest to check against.
    const auto report = restore_entries({.store_root = store,
                                         .target_root = target,
                                         .entries = {entries[0]},
                                         .conflict = ConflictRule::overwrite},
                                        no, nullptr, log, env);
    ASSERT_TRUE(report.has_value());
    if (fs::exists(target / "a.txt")) {
      EXPECT_EQ(read_file(target / "a.txt"), "alpha") << damaged_at;
    } else {
      // A copy that was not written must show up in the counts, not vanish silently.
      EXPECT_EQ(report->counts.files_corrupted, 1u) << damaged_at;
    }
  }
}

// Unlike the failures of single entries, these come back as the error of the whole call, with no
// report.
TEST_F(RestoreTest, StoreAndTargetErrorsEndTheRestore) {
  const std::atomic<bool> no{false};
  const std::atomic<bool> yes{true};
  write_file(dir / "a-file", "x");
  const auto attempt = [&](const fs::path& store_root, const fs::path& target_root,
                           const std::atomic<bool>& cancel) {
    FailureLog log(FailureLog::Wording::restore);
    return restore_entries(
        {.store_root = store_root, .target_root = target_root, .entries = entries}, cancel, nullptr,
        log);
  };
  EXPECT_EQ(attempt(dir / "unplugged", target, no).error(),
            EngineError{EngineError::SourceNotFound{dir / "unplugged"}});
  // A store root that is a file gives the same error as one that is absent.
  EXPECT_EQ(attempt(store / "a.txt", target, no).error(),
            EngineError{EngineError::SourceNotFound{store / "a.txt"}});
  EXPECT_EQ(attempt(store, dir / "a-file", no).error(),
            EngineError{EngineError::DestinationNotDirectory{dir / "a-file"}});
  // The target cannot be created below a file. Only the kind of error and its path are checked,
  // not the system's code.
  const auto blocked = attempt(store, dir / "a-file/sub", no);
  ASSERT_TRUE(blocked.error().is<EngineError::Io>());
  EXPECT_EQ(blocked.error().get_if<EngineError::Io>()->path, dir / "a-file/sub");
  // The flag is set before the call, so a restore with valid folders still ends as cancelled.
  EXPECT_TRUE(attempt(store, target, yes).error().is<EngineError::Cancelled>());
}

TEST_F(RestoreTest, TwoHundredFailureLinesAtMost) {
  std::vector<RestoreEntry> refused;
  for (int i = 0; i < 250; ++i) {
    refused.push_back({"../f" + std::to_string(i), 1, ""});
  }
  // The cap applies to the log alone; the count in the report goes on to the full 250.
  const auto report = restore(ConflictRule::keep_both, true, refused);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->counts.files_missing, 250u);
  EXPECT_EQ(failures->messages().size(), 200u);
}

// Parsing forgives nothing: a capital, a leading space, a hyphen for the underscore and an empty
// text all give no value, not a default rule.
TEST(ConflictRule, MatchesExactly) {
  EXPECT_EQ(parse_conflict_rule("keep_both"), ConflictRule::keep_both);
  EXPECT_EQ(parse_conflict_rule("overwrite"), ConflictRule::overwrite);
  EXPECT_EQ(parse_conflict_rule("skip"), ConflictRule::skip);
  for (const char* text : {"Skip", " skip", "keep-both", ""}) {
    EXPECT_FALSE(parse_conflict_rule(text).has_value()) << text;
  }
  EXPECT_EQ(conflict_rule_name(ConflictRule::keep_both), "keep_both");
}

// /mnt/backup2 begins with the text of /mnt/backup yet is its sibling, which a plain prefix test
// would get wrong. Doubled slashes, "." parts and a trailing slash make no difference, letter case
// does, and a folder is within itself.
TEST(IsWithin, ComparesWholeParts) {
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/mnt/backup", "/mnt/backup", true},   {"/mnt/backup/x/y", "/mnt/backup", true},
      {"/mnt/backup/", "/mnt/backup", true},  {"/mnt//backup/./x", "/mnt/backup/", true},
      {"/mnt/backup2", "/mnt/backup", false}, {"/mnt", "/mnt/backup", false},
      {"/MNT/backup", "/mnt/backup", false},  {"/home/me/restore", "/mnt/backup", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace kesto
