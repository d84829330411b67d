/*
 * Checks that the quicker filter questions for folders already entered give the same answers as
 * the general ones. Several filters are compiled and put to paths of one to three parts built from
 * a single list of names. The general may_enter decides which folders count as entered, because
 * the shortcut is compared only below those.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filter.h"

namespace kesto {
namespace {

// The walk's shortcut must answer as classify() does for every file whose folders were entered.
TEST(ClassifyInEnteredFolder, AnswersAsClassifyBelowEnteredFolders) {
  // The names serve as both folders and files, so one pattern can hit a path at any depth.
  const std::vector<std::string> names = {"a",         "b.tmp", ".hidden", "node_modules", "x.swp",
                                          "Thumbs.db", "keep",  "y.tmp.1", "~$doc",        "c"};
  std::vector<ScanFilter> filters;
  filters.push_back(default_scan_filter());
  ScanFilter custom = default_scan_filter();
  custom.exclude_patterns.push_back("node_modules/**");
  custom.exclude_patterns.push_back("a/c");
  custom.exclude_patterns.push_back("**/keep/*.swp");
  custom.include_patterns = {"keep/**", "*.db", "a"};
  custom.skip_hidden = true;
  filters.push_back(custom);
  ScanFilter sized;
  sized.min_size_bytes = 10;
  sized.exclude_patterns = {"b.tmp/a", "*/c"};
  filters.push_back(sized);
  // Patterns whose suffixes are tried in each of the shortcut's ways: a fixed number of slashes,
  // a leading literal, neither.
  ScanFilter shapes;
  shapes.exclude_patterns = {"a/[!x]", "?eep/c",    "k*p/x.swp", "b.tmp/*/c",
                             "c[/]a",  "[~]$doc/a", "x.s?p",     "[kc]/a"};
  shapes.include_patterns = {"*/keep/?", "c/a", "[.Ty]*/*", "keep/?.tmp"};
  filters.push_back(shapes);

  size_t compared = 0;
  for (const ScanFilter& raw : filters) {
    const CompiledFilter filter = compile(raw);
    for (const std::string& first : names) {
      // The shortcut presupposes an entered folder, so nothing is compared below a closed one.
      if (!may_enter(filter, first)) {
        continue;
      }
      for (const std::string& second : names) {
        const std::string folder = first + "/" + second;
        EXPECT_EQ(may_enter_in_entered_folder(filter, folder), may_enter(filter, folder)) << folder;
        for (const std::string& leaf : names) {
          const std::string top_file = first + "/" + leaf;
          // Size 20 passes the minimum of 10 in the sized filter, and the 5 used for deeper files
          // does not, so both sides of the limit are compared.
          EXPECT_EQ(classify_in_entered_folder(filter, top_file, 20),
                    classify(filter, top_file, 20))
              << top_file;
          ++compared;
          if (!may_enter(filter, folder)) {
            continue;
          }
          const std::string deep_file = folder + "/" + leaf;
          EXPECT_EQ(classify_in_entered_folder(filter, deep_file, 5),
                    classify(filter, deep_file, 5))
              << deep_file;
          ++compared;
        }
      }
    }
    for (const std::string& leaf : names) {
      EXPECT_EQ(classify_in_entered_folder(filter, leaf, 20), classify(filter, leaf, 20)) << leaf;
    }
  }
  // Guards against filters that close nearly every folder, which would let the test pass with
  // hardly any comparison.
  EXPECT_GT(compared, 500u);
}

}  // namespace
}  // namespace kesto
