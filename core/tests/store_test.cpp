/*
 * Checks the building blocks of a store: joining catalog paths beneath a root, hashing and copying
 * files, comparing times, naming temporary files, and reading type names and stored rows. Tests
 * that touch the disk work in a TempDir of their own. A RecordingEnv passed to the engine lets
 * them count reads, corrupt or refuse writes, and raise the cancel flag at a chosen moment. A
 * failed copy over a stored one is judged by its error, by the old copy's content and by the
 * absence of part files, while the functions without files are mostly checked by tables of cases.
 */
#include "core/store.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/beneath_internal.h"
#include "core/tests/engine_fixture.h"

namespace kesto {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::RecordingEnv;
using testing::TempDir;
using testing::write_file;

// Gets the reference digest from the command line tool, so the engine is not compared with itself.
// A tool that cannot run yields an empty string, which no digest equals, so the comparison fails
// instead of passing. The path goes between single quotes and must not contain one.
std::string b3sum(const std::filesystem::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  char buffer[128] = {};
  // One call takes the whole output: fread goes on until the buffer is full or the tool ends, and
  // 64 hex digits with a newline fit well within 127 bytes.
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::string out(buffer, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// Searches subfolders too, since list_tree gives nested paths, and a temporary file may be left at
// any depth.
bool no_part_files(const std::filesystem::path& root) {
  for (const auto& name : testing::list_tree(root)) {
    if (name.ends_with(kPartSuffix)) {
      return false;
    }
  }
  return true;
}

// Empty and "." parts are dropped inside a path, but a path that begins with a separator or "." is
// refused. A ".." part is refused even where the result would stay beneath the root, as in
// "a/../b.txt"; "..x" is only a name.
TEST(JoinCatalogPath, AcceptsOrdinaryPartsWithEitherSeparator) {
  const std::filesystem::path root = "/store";
  const struct {
    const char* catalog_path;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"a/b/c.txt", "/store/a/b/c.txt"},
      {"a\\b\\c.txt", "/store/a/b/c.txt"},
      {"a/./b.txt", "/store/a/b.txt"},
      {"a//b.txt", "/store/a/b.txt"},
      {"a/b/", "/store/a/b"},
      {"C:/x.txt", "/store/C:/x.txt"},  // an ordinary folder name on this system
      {"..x/y..", "/store/..x/y.."},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"\\etc\\passwd", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"./a.txt", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/../b.txt", nullptr},
      {"a\\..\\..\\b.txt", nullptr},
  };
  for (const auto& c : cases) {
    const auto joined = join_catalog_path(root, c.catalog_path);
    if (c.joined == nullptr) {
      EXPECT_FALSE(joined.has_value()) << c.catalog_path;
    } else {
      EXPECT_EQ(joined, std::filesystem::path(c.joined)) << c.catalog_path;
    }
  }
  // The length is given because a plain literal would end at the NUL and be read as "a", an
  // ordinary path that is accepted.
  EXPECT_FALSE(join_catalog_path(root, std::string_view("a\0/b", 4)).has_value());
}

TEST(DigestFile, AgreesWithB3sum) {
  TempDir dir;
  const std::atomic<bool> cancel{false};
  // Sizes around the 262144-byte chunk: none, one byte, one below, exact, one above. The last is
  // 20 full chunks and 17 bytes, so a short final read must be hashed as well.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{262143}, size_t{262144}, size_t{262145},
                            size_t{5} * 1024 * 1024 + 17}) {
    const auto path = dir / ("f" + std::to_string(size));
    write_file(path, testing::random_bytes(size, static_cast<uint32_t>(size)));
    const auto digest = digest_file(path, cancel);
    ASSERT_TRUE(digest.has_value()) << size;
    EXPECT_EQ(*digest, b3sum(path)) << size;
    EXPECT_EQ(digest->size(), 64u);
  }
  // The BLAKE3 digest of empty input is a known constant, which checks the algorithm without the
  // tool. The first round of the loop wrote f0.
  EXPECT_EQ(*digest_file(dir / "f0", cancel),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(DigestFile, ReportsErrorsAndStopsWithinOneChunkWhenCancelled) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  const auto missing = digest_file(dir / "missing", cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileError::Kind::io);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
  const auto folder = digest_file(dir.path(), cancel);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileError::Kind::io);

  // Four MiB are 16 chunks, so a run that ignored the flag would show many more reads than the
  // counts below.
  write_file(dir / "big", testing::random_bytes(4 << 20, 7));
  RecordingEnv env;
  cancel = true;
  EXPECT_EQ(digest_file(dir / "big", cancel, env).error().kind, FileError::Kind::cancelled);
  EXPECT_EQ(env.reads, 0u);  // raised before the first read

  cancel = false;
  // The flag goes up inside the first read. That chunk is still counted, and the second is never
  // asked for. The counters need no reset, as the call before read nothing.
  env.on_read = [&] { cancel = true; };
  EXPECT_EQ(digest_file(dir / "big", cancel, env).error().kind, FileError::Kind::cancelled);
  EXPECT_EQ(env.reads, 1u);
  EXPECT_EQ(env.bytes_read, 262144u);
}

TEST(CopyFile, WritesThroughATemporaryFileAndCarriesTimeAndMode) {
  TempDir dir;
  const std::atomic<bool> cancel{false};
  const auto source = dir / "src/report.pdf";
  const std::string content = testing::random_bytes(3 << 20, 3);
  write_file(source, content);
  std::filesystem::permissions(
      source, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The 1.234567 ms fraction makes a time cut to the second, or even to the millisecond, differ
  // from the expected one.
  const Instant when = Instant{sys_days{2021y / 6 / 15}} + 1234567ns;
  testing::set_mtime(source, when);

  // Neither target folder exists yet, so copy_file must also create the parents, two more levels
  // of them in the verified round.
  for (const bool verify : {false, true}) {
    const auto target = dir / (verify ? "store/a/b/report.pdf" : "store/report.pdf");
    const auto copied = copy_file(source, target, verify, cancel);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, content.size());
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(testing::mtime_of(target), when);
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Replacing an existing stored copy, and an empty file.
  write_file(dir / "src/empty", "");
  // The old content is longer than the new, so writing over it without replacing it would leave
  // some of it behind. The 0 returned is a byte count, not a failure.
  write_file(dir / "store/empty", "old content");
  EXPECT_EQ(copy_file(dir / "src/empty", dir / "store/empty", true, cancel), 0u);
  EXPECT_EQ(read_file(dir / "store/empty"), "");
  EXPECT_TRUE(no_part_files(dir.path()));
}

// All the failures below aim at one target, so each must leave "previous copy" in place for the
// next check to mean anything.
TEST(CopyFile, FailuresLeaveNoTemporaryFileAndTheStoredCopyUntouched) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  const auto source = dir / "src/data.bin";
  write_file(source, testing::random_bytes(1 << 20, 5));
  const auto target = dir / "store/data.bin";
  write_file(target, "previous copy");

  RecordingEnv env;
  // The write reports success while other bytes reach the disk, so only reading the copy back can
  // reveal it.
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    return env.corrupting_write(fd, buffer, size);
  };
  const auto corrupted = copy_file(source, target, /*verify=*/true, cancel, env);
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().kind, FileError::Kind::verification_mismatch);
  EXPECT_EQ(read_file(target), "previous copy");
  EXPECT_TRUE(no_part_files(dir.path()));

  // A full medium: the cause reaches the caller as such.
  env.on_write = [&](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  const auto full = copy_file(source, target, true, cancel, env);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, FileError::Kind::io);
  EXPECT_EQ(full.error().text(), "No space left on device");
  // Tells the caller which side failed: a full disk concerns the store, not the source.
  EXPECT_TRUE(full.error().destination);
  EXPECT_EQ(read_file(target), "previous copy");
  EXPECT_TRUE(no_part_files(dir.path()));

  // Cancelled while verifying: no read after the chunk during which the flag went up.
  env.on_write = nullptr;
  env.reads = 0;
  uint64_t reads_at_cancel = 0;
  env.on_read = [&] {
    // The count already includes the read in progress, so the total noted here is the one the copy
    // must end with. A further read would make it 3.
    if (!cancel && env.reads == 2) {
      cancel = true;
      reads_at_cancel = env.reads;
    }
  };
  const auto stopped = copy_file(source, target, true, cancel, env);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FileError::Kind::cancelled);
  EXPECT_EQ(env.reads, reads_at_cancel);
  EXPECT_EQ(read_file(target), "previous copy");
  EXPECT_TRUE(no_part_files(dir.path()));

  // Input/output errors: a missing source, a parent that is a file.
  cancel = false;
  env.on_read = nullptr;
  EXPECT_EQ(copy_file(dir / "src/missing", target, false, cancel).error().error,
            std::errc::no_such_file_or_directory);
  // The stored copy stands where a folder is needed. It must not be removed to make room for one.
  EXPECT_EQ(copy_file(source, dir / "store/data.bin/x", false, cancel).error().kind,
            FileError::Kind::io);
  EXPECT_EQ(read_file(target), "previous copy");
  EXPECT_TRUE(no_part_files(dir.path()));
}

TEST(CopyFile, WithoutVerificationACorruptedWriteGoesUnnoticed) {
  // The counterpart of the mismatch above: the digest comparison is what catches it.
  TempDir dir;
  const std::atomic<bool> cancel{false};
  write_file(dir / "a", "abcdef");
  RecordingEnv env;
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    return env.corrupting_write(fd, buffer, size);
  };
  // Success here shows that the verify flag is what turns the comparison on: the same corrupting
  // write is refused above when it is set.
  ASSERT_TRUE(copy_file(dir / "a", dir / "b", false, cancel, env).has_value());
  EXPECT_NE(read_file(dir / "b"), "abcdef");
}

TEST(MtimeEqual, ExactUnlessATimeIsCoarse) {
  const Instant ten = Instant{sys_days{2025y / 3 / 1}} + 10h;
  // With a whole second on either side, fractions are dropped before subtracting: 3.9 s against 1
  // s counts as 3 - 1 = 2 and is equal, though 2.9 s apart, while 3.9 s against 0 counts as 3 and
  // is not.
  const struct {
    Instant a;
    Instant b;
    bool equal;
  } cases[] = {
      // Either time a whole second, as FAT keeps them: within 2 whole seconds.
      {ten + 3s + 900ms, ten + 1s, true},
      {ten + 1s, ten + 3s + 900ms, true},
      {ten + 3s + 900ms, ten, false},
      {ten, ten + 3s, false},
      {ten + 999ms, ten, true},
      // Both to the nanosecond: exactly.
      {ten + 100ms, ten + 100ms, true},
      {ten + 100ms, ten + 600ms, false},  // rewritten within the same second
      {ten + 1s + 1ns, ten + 1s + 2ns, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mtime_equal(c.a, c.b), c.equal)
        << format_timestamp(c.a) << " / " << format_timestamp(c.b);
  }
}

TEST(StoredTimeMatches, ToThePrecisionOfTheStoresFileSystem) {
  // A fraction without a trailing zero, so that keeping it to 10 ns or anything coarser changes
  // it.
  const Instant t = Instant{sys_days{2025y / 3 / 1}} + 10h + 123456789ns;
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::optional<nanoseconds> exact = 0ns;
  // With 2 s, a stored time 1.123456789 s behind still matches, and one 2.123456789 s behind does
  // not.
  const std::optional<nanoseconds> fat = nanoseconds{2s};
  const std::optional<nanoseconds> ntfs = 100ns;
  // Without a known granularity, the precision is judged from the stored time itself, by the zeros
  // its fraction ends with.
  const std::optional<nanoseconds> unknown;
  const struct {
    Instant stored;
    std::optional<nanoseconds> granularity;
    bool matches;
  } cases[] = {
      {t, exact, true},
      {t + 1ns, exact, false},
      {whole, fat, true},  // FAT drops the fraction and odd seconds
      {whole - 1s, fat, true},
      {whole - 2s, fat, false},
      {t - 89ns, ntfs, true},
      {t - 1s, ntfs, false},
      {whole, unknown, true},  // no fraction stored: a coarse file system
      {whole - 3s, unknown, false},
      {t - 9ns, unknown, true},    // 123456780: kept to 10 ns
      {t - 19ns, unknown, false},  // 123456770: kept to 10 ns, 19 ns away
      {t, unknown, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::stored_time_matches(c.stored, t, c.granularity), c.matches)
        << format_timestamp(c.stored);
  }
}

TEST(PartName, KeepsTheSuffixWithin255Bytes) {
  EXPECT_EQ(internal::part_name("report.pdf"), "report.pdf.kesto-part");
  // The suffix takes 11 bytes: a name of 244 just fits in 255, and longer ones are cut to 244 to
  // make room for it.
  for (const size_t size : {244, 245, 255}) {
    const std::string part = internal::part_name(std::string(size, 'n'));
    EXPECT_EQ(part.size(), std::min<size_t>(size + kPartSuffix.size(), 255)) << size;
    EXPECT_TRUE(part.ends_with(kPartSuffix));
  }
  // The 244 bytes kept are 122 whole two-byte letters.
  std::string accented;  // "é" 127 times and "x": 255 bytes
  for (int i = 0; i < 127; ++i) {
    accented += "\xC3\xA9";
  }
  const std::string part = internal::part_name(accented + "x");
  EXPECT_EQ(part, accented.substr(0, 244) + ".kesto-part");  // cut between two characters
}

TEST(BackupType, ParsesTrimmedCaseInsensitiveNames) {
  // Trimming covers Unicode blanks as well: the fourth name stands between a no-break space and an
  // em space, in UTF-8. Blanks inside are not removed, so two valid names together are refused.
  const struct {
    const char* text;
    std::optional<BackupType> type;
  } cases[] = {
      {" Mirror ", BackupType::mirror},
      {"FULL", BackupType::full},
      {"\t differential\n", BackupType::differential},
      {"\xC2\xA0incremental\xE2\x80\x83", BackupType::incremental},
      {"miroir", std::nullopt},
      {"", std::nullopt},
      {"full mirror", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_backup_type(c.text);
    if (c.type) {
      EXPECT_EQ(parsed, *c.type) << c.text;
      // Each type's written name must parse back to the same type.
      EXPECT_EQ(parse_backup_type(backup_type_name(*c.type)), *c.type);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), std::string("type de sauvegarde inconnu: ") + c.text);
    }
  }
}

// Unusable values are replaced, not refused: a negative size becomes 0, a missing or unreadable
// time becomes the given now, and a missing text becomes empty. Passing now in lets the test
// expect an exact instant.
TEST(BaseEntry, ReadsStoredColumnsDefensively) {
  const Instant now = Instant{sys_days{2025y / 1 / 1}};
  const BaseEntry read = base_entry_from_row(-5, std::nullopt, std::nullopt, 3, now);
  EXPECT_EQ(read, (BaseEntry{0, now, "", 3}));
  EXPECT_EQ(base_entry_from_row(10, "yesterday", "ab", 1, now).modified_at, now);
  EXPECT_EQ(base_entry_from_row(10, "2024-05-01T10:00:00.5+00:00", "ab", 1, now).modified_at,
            Instant{sys_days{2024y / 5 / 1}} + 10h + 500ms);
}

}  // namespace
}  // namespace kesto
