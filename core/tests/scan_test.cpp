/*
 * Checks what comes before any copying in a backup: whether source and destination can go
 * together, the order in which a tree is walked, which files the walk hands over, and the guard
 * against a source that is suddenly empty. The walk tests build a tree in a temporary folder, run
 * walk_source through a small helper that collects the files, and compare these and the failure
 * lines as sets, since the order depends on the file system. The helper also lets a test cancel
 * the walk from within.
 */
#include "core/scan.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/tests/engine_fixture.h"
#include "core/walk_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The folder names are chosen to mislead: docs and docs2, photo and photos start alike without one
// holding the other, and link-to-docs is a second way into docs.
class CheckPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "docs/work");
    fs::create_directories(dir / "docs2");
    fs::create_directories(dir / "data/photos");
    fs::create_directories(dir / "data/photo");
    write_file(dir / "notes.txt", "x");
    fs::create_directory_symlink(dir / "docs", dir / "link-to-docs");
  }
  // The path as check_paths should resolve it. Only the temporary folder, which may itself lie
  // behind a link, is made canonical; the rest is appended as text because it need not exist, and
  // fs::canonical fails on a missing path.
  fs::path real(std::string_view relative) const { return fs::canonical(dir.path()) / relative; }

  TempDir dir;
};

// An absent source or a path that is not a folder is reported as the caller wrote it, whereas the
// errors about overlap carry resolved paths. With both folders missing, the source is the one
// reported.
TEST_F(CheckPathsTest, RefusesFoldersThatCannotWorkTogether) {
  using E = EngineError;
  // The overlaps must be found after links are resolved: link-to-docs/new/deeper does not exist,
  // but its existing part leads into docs, so it resolves to docs/new/deeper, inside the source.
  const struct {
    fs::path source;
    fs::path destination;
    EngineError expected;
  } cases[] = {
      {dir / "missing", dir / "missing-too", E::SourceNotFound{dir / "missing"}},
      {dir / "notes.txt", dir / "out", E::SourceNotDirectory{dir / "notes.txt"}},
      {dir / "docs", dir / "notes.txt", E::DestinationNotDirectory{dir / "notes.txt"}},
      {dir / "docs", dir / "docs/Backup",
       E::DestinationInsideSource{real("docs"), real("docs/Backup")}},
      {dir / "docs/work", dir / "docs",
       E::SourceInsideDestination{real("docs/work"), real("docs")}},
      {dir / "docs", dir / "link-to-docs", E::SameSourceAndDestination{real("docs")}},
      {dir / "link-to-docs", dir / "docs", E::SameSourceAndDestination{real("docs")}},
      {dir / "docs/", dir / "docs/./", E::SameSourceAndDestination{real("docs")}},
      // The part after a missing folder's ".." is resolved lexically.
      {dir / "docs", dir / "gone/../docs", E::SameSourceAndDestination{real("docs")}},
      {dir / "docs", dir / "link-to-docs/new/deeper",
       E::DestinationInsideSource{real("docs"), real("docs/new/deeper")}},
  };
  for (const auto& c : cases) {
    const auto checked = check_paths(c.source, c.destination);
    ASSERT_FALSE(checked.has_value()) << c.source << " " << c.destination;
    EXPECT_EQ(checked.error(), c.expected)
        << c.source << " " << c.destination << ": " << technical_text(checked.error());
  }
}

TEST_F(CheckPathsTest, AcceptsSeparateFoldersAndResolvesDestinationsThatDoNotExistYet) {
  // Relative to the test's working folder, so check_paths has to make the path absolute before it
  // can compare or return it.
  const fs::path relative_out = fs::relative(dir / "rel/out", fs::current_path());
  // The photo and photos pair is tried both ways round, because a comparison of plain text could
  // go wrong in one direction only.
  const struct {
    fs::path source;
    fs::path destination;
    fs::path resolved_destination;
  } cases[] = {
      {dir / "docs", dir / "docs2", real("docs2")},
      {dir / "data/photos", dir / "data/photo", real("data/photo")},
      {dir / "data/photo", dir / "data/photos", real("data/photos")},
      {dir / "docs", dir / "DOCS/backup", real("DOCS/backup")},  // case-sensitive
      {dir / "docs", dir / "new/sub/dest", real("new/sub/dest")},
      {dir / "docs", dir / "new/../other", real("other")},
      {dir / "docs", relative_out, real("rel/out")},
  };
  for (const auto& c : cases) {
    const auto checked = check_paths(c.source, c.destination);
    ASSERT_TRUE(checked.has_value())
        << c.source << " " << c.destination << ": " << technical_text(checked.error());
    EXPECT_EQ(checked->source, fs::canonical(c.source));
    EXPECT_EQ(checked->destination, c.resolved_destination);
  }
  EXPECT_FALSE(fs::exists(dir / "new"));  // nothing is created
}

// The walker's order: each folder before its contents, its contents right after it, and the
// entries of a folder in the order the file system lists them.
TEST(WalkTree, DepthFirstFoldersFirstInListingOrder) {
  TempDir dir;
  for (const char* name : {"b/x/1", "b/x/2", "a", "c/3", "b/y", "d/e/f/4", "z"}) {
    write_file(dir / name, name);
  }
  std::vector<fs::path> order;
  std::map<fs::path, std::vector<std::string>> listed;  // folder → children as reported
  // The callback keeps two records: the overall order, and the children of each folder in the
  // order reported. An entry directly below the root has an empty parent path, which stands for
  // the root in the map.
  internal::walk_tree(dir.path(), {}, [&](const internal::TreeEntry& entry) {
    EXPECT_NE(entry.type, internal::TreeEntry::Type::error);
    order.push_back(entry.relative);
    listed[entry.relative.parent_path()].push_back(entry.relative.filename());
    return internal::Visit::go_on;
  });
  // Seven files and the six folders b, b/x, c, d, d/e and d/e/f; the root itself is not reported.
  ASSERT_EQ(order.size(), 13u);
  // A folder's descendants come right after it, all of them together.
  for (size_t i = 0; i < order.size(); ++i) {
    // The slash keeps a name that merely starts alike from counting as a descendant.
    const std::string prefix = order[i].native() + "/";
    const auto inside = [&](const fs::path& p) { return p.native().starts_with(prefix); };
    // Counts the descendants wherever they are in the list, then requires that many entries right
    // after the folder to be descendants. For b these are the four entries b/x, b/x/1, b/x/2 and
    // b/y, in whatever order the listing gives; for a file the count is 0 and nothing is checked.
    const auto count = static_cast<size_t>(std::count_if(order.begin(), order.end(), inside));
    for (size_t j = i + 1; j <= i + count; ++j) {
      EXPECT_TRUE(inside(order[j])) << order[j] << " after " << order[i];
    }
  }
  for (const auto& [folder, children] : listed) {
    std::vector<std::string> expected;
    // The reference is a second reading of the same unchanged folder, not a sorted list, so a
    // walker that sorted its entries would fail wherever the file system lists them otherwise.
    DIR* d = ::opendir((dir.path() / folder).c_str());
    while (const dirent* de = ::readdir(d)) {
      if (std::string_view(de->d_name) != "." && std::string_view(de->d_name) != "..") {
        expected.emplace_back(de->d_name);
      }
    }
    ::closedir(d);
    EXPECT_EQ(children, expected) << folder;
  }
}

// Keeps the files next to the result, so that those handed over before an error can still be
// examined.
struct Walked {
  std::vector<SourceFile> files;
  tl::expected<WalkSummary, EngineError> result;
};

// cancel_at_second is both a switch and the flag itself: when given, the walk watches it and the
// callback sets it on receiving the second file. When null, a local flag that stays false is used.
// An empty destination means that no folder is treated as the backup's own.
Walked walk(const fs::path& root, const ScanFilter& filter, FailureLog& failures,
            std::atomic<bool>* cancel_at_second = nullptr, const fs::path& destination = {}) {
  std::atomic<bool> cancel{false};
  std::vector<SourceFile> files;
  auto result = walk_source(root, destination, compile(filter), filter.follow_symlinks,
                            cancel_at_second != nullptr ? *cancel_at_second : cancel, failures,
                            [&](const SourceFile& file) -> tl::expected<void, EngineError> {
                              files.push_back(file);
                              if (cancel_at_second != nullptr && files.size() == 2) {
                                *cancel_at_second = true;
                              }
                              // An empty expected<void> is success and lets the walk go on.
                              return {};
                            });
  return {std::move(files), std::move(result)};
}

// A set, because the listing order differs between file systems and the tests must not depend on
// it.
std::set<std::string> slash_paths(const std::vector<SourceFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) {
    out.insert(f.slash_path);
  }
  return out;
}

TEST(WalkSource, ClosedFoldersAreNotCountedRefusedFilesAre) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  write_file(dir / "x.tmp", "t");
  for (const char* name : {"node_modules/1.js", "node_modules/2.js", "web/node_modules/3.js"}) {
    write_file(dir / name, "js");
  }
  write_file(dir / "sub/b.txt", "bb");
  const Instant when = Instant{std::chrono::sys_days{std::chrono::year{2024} / 2 / 3}};
  testing::set_mtime(dir / "a.txt", when);

  FailureLog failures;
  ScanFilter filter;
  // The second pattern has no slash and must close the folder at every depth, at the root as well
  // as below web.
  filter.exclude_patterns = {"*.tmp", "node_modules"};
  const Walked walked = walk(dir.path(), filter, failures);
  ASSERT_TRUE(walked.result.has_value());
  // Only x.tmp is counted. The three scripts lie in folders that are not entered, so the walk
  // never sees them.
  EXPECT_EQ(walked.result->files_filtered, 1u);
  EXPECT_EQ(slash_paths(walked.files), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(failures.messages().empty());
  // Looks for one file among results in no fixed order. The set compared above already requires
  // a.txt, so this loop cannot pass by finding nothing.
  for (const auto& f : walked.files) {
    if (f.slash_path == "a.txt") {
      EXPECT_EQ(f.path, dir / "a.txt");
      EXPECT_EQ(f.relative, fs::path("a.txt"));
      EXPECT_EQ(f.size, 5u);
      EXPECT_EQ(f.modified_at, when);
    }
  }
}

TEST(WalkSource, FollowsLinksOnlyWhenAskedAndReportsLoops) {
  TempDir dir;
  const fs::path root = dir / "src";
  write_file(root / "real/f.txt", "f");
  write_file(dir / "outside/o.txt", "o");
  fs::create_symlink(dir / "outside/o.txt", root / "file-link");
  fs::create_directory_symlink(dir / "outside", root / "folder-link");
  // Points back to the root being walked: a walk that followed it without noticing would find
  // real/back/real/back and so on.
  fs::create_directory_symlink(root, root / "real/back");  // a loop
  fs::create_symlink(dir / "nowhere", root / "dangling");

  FailureLog plain_failures;
  // Without following, links are left out quietly: neither counted as filtered nor given a failure
  // line, not even the dangling one.
  const Walked plain = walk(root, ScanFilter{}, plain_failures);
  ASSERT_TRUE(plain.result.has_value());
  EXPECT_EQ(slash_paths(plain.files), (std::set<std::string>{"real/f.txt"}));
  EXPECT_EQ(plain.result->files_filtered, 0u);
  EXPECT_TRUE(plain_failures.messages().empty());

  FailureLog failures;
  ScanFilter follow;
  follow.follow_symlinks = true;
  const Walked followed = walk(root, follow, failures);
  ASSERT_TRUE(followed.result.has_value());
  // Files reached through a link are listed under the link's place in the source, not under the
  // path it leads to.
  EXPECT_EQ(slash_paths(followed.files),
            (std::set<std::string>{"real/f.txt", "file-link", "folder-link/o.txt"}));
  const auto messages = failures.messages();
  // The loop and the dangling link cost one line each, and the walk still completes.
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()),
            (std::set<std::string>{"Fichier non sauvegardé : " + (root / "real/back").string() +
                                       " (impossible de lire cette entrée)",
                                   "Fichier non sauvegardé : " + (root / "dangling").string() +
                                       " (No such file or directory)"}));
}

TEST(WalkSource, LinksIntoTheDestinationAndTemporaryNamesAreLeftOutWithALine) {
  TempDir dir;
  const fs::path root = dir / "src";
  const fs::path store = dir / "data/store";
  write_file(root / "a.txt", "a");
  write_file(root / "half.kesto-part", "looks like an unfinished copy");
  write_file(store / "a.txt", "a");
  write_file(store / "sub/s.txt", "s");
  write_file(dir / "data/other.txt", "o");
  fs::create_directory_symlink(store, root / "to-store");
  fs::create_directory_symlink(store / "sub", root / "to-sub");
  // This link is followed, since data is not itself in the destination. The refusal has to come
  // one level lower, at to-data/store, while its neighbour other.txt is taken.
  fs::create_directory_symlink(dir / "data", root / "to-data");  // holds the store

  FailureLog failures;
  ScanFilter follow;
  follow.follow_symlinks = true;
  // The test passes the store as the destination, which is what the walk compares followed folders
  // with. to-store leads to it exactly and to-sub to a folder inside it; both are refused.
  const Walked walked = walk(root, follow, failures, nullptr, store);
  ASSERT_TRUE(walked.result.has_value());
  EXPECT_EQ(slash_paths(walked.files), (std::set<std::string>{"a.txt", "to-data/other.txt"}));
  const std::string into =
      " (ce lien mène dans la destination de la sauvegarde : il n'est pas suivi)";
  const auto messages = failures.messages();
  EXPECT_EQ(
      std::set<std::string>(messages.begin(), messages.end()),
      (std::set<std::string>{
          "Fichier non sauvegardé : " + (root / "to-store").string() + into,
          "Fichier non sauvegardé : " + (root / "to-sub").string() + into,
          "Fichier non sauvegardé : " + (root / "to-data/store").string() + into,
          "Fichier non sauvegardé : " + (root / "half.kesto-part").string() +
              " (son nom finit par .kesto-part, la marque des copies en cours d'écriture : il est "
              "laissé de côté)"}));
}

TEST(WalkSource, CancellationEndsTheWalkBeforeTheNextEntry) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) {
    write_file(dir / ("f" + std::to_string(i)), "x");
  }
  FailureLog failures;
  std::atomic<bool> cancel{false};
  // The flag is raised while the second of ten files is being handed over. The walk must notice
  // before a third, and end with an error in place of a summary.
  const Walked walked = walk(dir.path(), ScanFilter{}, failures, &cancel);
  ASSERT_FALSE(walked.result.has_value());
  EXPECT_TRUE(walked.result.error().is<EngineError::Cancelled>());
  EXPECT_EQ(walked.files.size(), 2u);
}

TEST(WalkSource, AnUnreadableFolderIsOneFailureAndTheWalkGoesOn) {
  TempDir dir;
  const fs::path root = dir / "src";
  write_file(root / "a.txt", "a");
  write_file(root / "locked/inside.txt", "i");
  write_file(root / "z/z.txt", "z");
  // Root may read a folder whatever its permission bits, so under root this alone would block
  // nothing; hence the walk below runs as nobody.
  fs::permissions(root / "locked", fs::perms::none);
  // All that the walk yields is put into one string and returned, and the check is made on it
  // outside. The files come from a sorted set, so their order in the string is fixed.
  const std::string seen = testing::run_as_nobody([&] {
    FailureLog failures;
    const Walked walked = walk(root, ScanFilter{}, failures);
    std::string out;
    for (const auto& path : slash_paths(walked.files)) {
      out += path + ";";
    }
    for (const auto& line : failures.messages()) {
      out += line + ";";
    }
    // The summary names the folder relative to the root, here "locked", whereas the failure line
    // gives its full path.
    for (const auto& path : walked.result->unreadable) {
      out += "unreadable " + path + ";";
    }
    return out;
  });
  EXPECT_EQ(seen, "a.txt;z/z.txt;Fichier non sauvegardé : " + (root / "locked").string() +
                      " (Permission denied);unreadable locked;");
}

// The first number is the files found, the second the files known from before. Finding none where
// 12 were known is an error that carries the 12; a single file found is enough to pass, and so is
// an empty source of which nothing was known.
TEST(EmptySourceGuard, StopsARunThatFoundNothingWhereFilesWereKnown) {
  EXPECT_EQ(empty_source_guard(0, 12).error(),
            EngineError{EngineError::SourceUnexpectedlyEmpty{12}});
  EXPECT_TRUE(empty_source_guard(1, 12).has_value());
  EXPECT_TRUE(empty_source_guard(0, 0).has_value());
}

}  // namespace
}  // namespace kesto
