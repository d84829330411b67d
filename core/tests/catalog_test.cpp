/*
 * Builds the same rows into two catalogues, one that may point at entries of a base catalogue and
 * one that holds them all in full, and checks that no reader can tell them apart. The two are
 * compared by index, by path, by iteration and with ==, first in the order of adding and again
 * after sort(). The last test covers a catalogue that was never given a base.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kesto {
namespace {

using namespace std::chrono;

// The 250 milliseconds are there so that a time cut to whole seconds anywhere on the way would no
// longer compare equal.
const Instant kMonday = Instant{sys_days{year{2025} / March / 3}} + milliseconds{250};
const Digest kAlpha(std::string(64, 'a'));
const Digest kBravo(std::string(64, 'b'));

// What one entry of a catalogue reads as, copied out of it.
std::vector<CatalogEntry> rows_of(const Catalog& catalog) {
  std::vector<CatalogEntry> rows;
  for (size_t i = 0; i < catalog.size(); ++i) {
    // Path and digest are copied into an entry that owns them, so the list can still be compared
    // after the catalogue has been sorted.
    const CatalogRow row = catalog.row(i);
    rows.push_back(CatalogEntry{std::string(row.file_path), row.file_size, row.modified_at,
                                *row.hash_blake3, row.version});
  }
  return rows;
}

std::vector<CatalogEntry> iterated(const Catalog& catalog) {
  std::vector<CatalogEntry> rows;
  for (const auto& [path, entry] : catalog) {
    // Iteration hands out the path twice, as key and inside the entry; both must agree, also for a
    // row held through the base.
    EXPECT_EQ(path, entry.file_path);
    rows.push_back(entry);
  }
  return rows;
}

TEST(Catalog, EntriesThatReferToTheBaseReadLikeEntriesOfTheirOwnInAnyOrder) {
  BaseCatalog base;
  base.emplace("docs/b.txt", BaseEntry{2, kMonday, kAlpha, 3});
  base.emplace("a.txt", BaseEntry{1, kMonday, kAlpha, 1});
  base.emplace("docs/a.txt", BaseEntry{4, kMonday, kBravo, 2});
  base.emplace("z.txt", BaseEntry{5, kMonday, kBravo, 7});
  base.emplace("moved.txt", BaseEntry{6, kMonday, kAlpha, 1});

  const struct {
    const char* path;
    const char* base_path;  // nullptr: a changed file, added in full
    CatalogEntry entry;
    bool referred;  // whether the catalogue may hold it as the base's entry
  } cases[] = {
      {"new.txt", nullptr, {"new.txt", 9, kMonday, kBravo, 1}, false},
      {"z.txt", "z.txt", {"z.txt", 5, kMonday, kBravo, 7}, true},
      {"docs/b.txt", "docs/b.txt", {"docs/b.txt", 2, kMonday, kAlpha, 3}, true},
      // Its time moved but not its content: the new time is what the catalogue keeps.
      {"moved.txt", "moved.txt", {"moved.txt", 6, kMonday + seconds{1}, kAlpha, 1}, false},
      {"a.txt", "a.txt", {"a.txt", 1, kMonday, kAlpha, 1}, true},
      // Another entry's index: never taken for this path.
      {"docs/c.txt", "docs/a.txt", {"docs/c.txt", 4, kMonday, kBravo, 2}, false},
      {"docs/a.txt", "docs/a.txt", {"docs/a.txt", 4, kMonday, kBravo, 2}, true},
  };

  Catalog referring;
  referring.refer_to(base);
  Catalog copying;
  for (const auto& c : cases) {
    const CatalogEntry& e = c.entry;
    if (c.base_path == nullptr) {
      referring.add(c.path, e.file_size, e.modified_at, e.hash_blake3, e.version);
    } else {
      // The full values travel with the index, so a row that does not match its base entry can
      // still be kept right: "docs/c.txt" arrives with the index of "docs/a.txt" and must read
      // back under its own path.
      referring.add_unchanged(base.index_of(base.at(c.base_path)), c.path, e.file_size,
                              e.modified_at, e.hash_blake3, e.version);
    }
    // Added in the same order as above, which is what makes the row by row comparison valid before
    // sorting.
    copying.add(c.path, e.file_size, e.modified_at, e.hash_blake3, e.version);
  }
  EXPECT_TRUE(referring.refers_to_base());
  EXPECT_FALSE(copying.refers_to_base());

  // Before sorting: lookups and equality already hold.
  ASSERT_EQ(referring.size(), std::size(cases));
  EXPECT_EQ(rows_of(referring), rows_of(copying));
  for (const auto& c : cases) {
    EXPECT_TRUE(referring.contains(c.path)) << c.path;
    EXPECT_EQ(referring.at(c.path), c.entry) << c.path;
  }
  // A folder that begins stored paths is not itself an entry; lookups match whole paths.
  EXPECT_FALSE(referring.contains("docs"));
  EXPECT_THROW((void)referring.at("absent.txt"), std::out_of_range);
  EXPECT_TRUE(referring == copying);

  // Keeps the order of adding, so the comparisons further down show that == ignores the order of
  // rows.
  const Catalog unsorted_copy = copying;
  referring.sort();
  copying.sort();
  const std::vector<CatalogEntry> sorted = rows_of(copying);
  std::vector<std::string> paths;
  for (const CatalogEntry& entry : sorted) {
    paths.push_back(entry.file_path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "docs/a.txt", "docs/b.txt", "docs/c.txt",
                                             "moved.txt", "new.txt", "z.txt"}));
  EXPECT_EQ(rows_of(referring), sorted);
  EXPECT_EQ(iterated(referring), sorted);
  for (const auto& c : cases) {
    EXPECT_EQ(referring.at(c.path), c.entry) << c.path;
  }
  // Both are absent, but fall at different places in the sorted order: "b.txt" between "a.txt" and
  // "docs/a.txt", "zz.txt" after the last entry.
  EXPECT_FALSE(referring.contains("b.txt"));
  EXPECT_FALSE(referring.contains("zz.txt"));
  EXPECT_THROW((void)referring.at(""), std::out_of_range);
  EXPECT_TRUE(referring == copying);
  EXPECT_TRUE(referring == unsorted_copy);
  EXPECT_TRUE(unsorted_copy == referring);

  // A row that differs from the one held by reference in any field tells the catalogues apart.
  Catalog other;
  // Same rows except that "docs/b.txt" gets kBravo for kAlpha. Path, size, time and version still
  // match, so only a comparison of digests finds the difference.
  for (const CatalogEntry& e : sorted) {
    other.add(e.file_path, e.file_size, e.modified_at,
              e.file_path == "docs/b.txt" ? kBravo : e.hash_blake3, e.version);
  }
  EXPECT_FALSE(referring == other);
}

TEST(Catalog, WithoutABaseEveryEntryIsItsOwn) {
  BaseCatalog base;
  base.emplace("a.txt", BaseEntry{1, kMonday, kAlpha, 1});
  Catalog catalog;  // never told of the base
  // Index 0 would fit the base above, but this catalogue does not know it, so the entry has to
  // come from the values passed along.
  catalog.add_unchanged(0, "a.txt", 1, kMonday, kAlpha, 1);
  EXPECT_FALSE(catalog.refers_to_base());
  EXPECT_EQ(catalog.at("a.txt"), (CatalogEntry{"a.txt", 1, kMonday, kAlpha, 1}));
}

}  // namespace
}  // namespace kesto
