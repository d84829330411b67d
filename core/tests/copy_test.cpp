/*
 * Copies single files and compares size, digest and content with the source. Most tests go through
 * copy_into, which stages the copy in the destination folder and then commits it under its final
 * name; others read a small file ahead with read_whole and hand the bytes to stage_content. A
 * RecordingEnv passed in place of the system one damages writes, makes a file grow during a read
 * or counts reads. Failed and cancelled copies are also checked for what they leave in the folder.
 */
#include "core/copy_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "core/beneath_internal.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/oracle_support.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RecordingEnv;
using testing::TempDir;
using testing::write_file;

constexpr size_t kMiB = size_t{1} << 20;

// Space really taken on disk, as opposed to the file's length: st_blocks counts units of 512 bytes
// whatever the block size of the file system, and holes add nothing to it.
uint64_t allocated(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A file of size bytes holding only the given pieces, the rest never written: holes.
void write_sparse(const fs::path& path, uint64_t size,
                  const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  fs::create_directories(path.parent_path());
  const internal::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // A failed ASSERT leaves only this helper, which is why it returns void; the calling test
  // carries on.
  ASSERT_TRUE(fd.valid());
  // Sets the full length without writing, so whatever the pieces below do not cover stays a hole,
  // including the end of the file.
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  for (const auto& [offset, bytes] : pieces) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
}

// Stages a copy of source into folder as name and puts it in place.
tl::expected<internal::StagedCopy, FileError> copy_into(
    const fs::path& source, const fs::path& folder, const std::string& name, bool verify,
    Env& env = system_env(), const std::atomic<bool>& cancel = std::atomic<bool>{false}) {
  fs::create_directories(folder);
  // Has to stay open until the commit is done: the staged copy was given this descriptor, not the
  // folder's path.
  const internal::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto staged = internal::stage_copy(source, fd.get(), name, verify, cancel, env);
  // Staging and commit fail with the same error type, so a test sees one result for both steps. On
  // success the staged object is returned after its commit, for its size and digest to be read.
  if (staged) {
    if (auto done = staged->commit(false); !done) {
      return tl::make_unexpected(done.error());
    }
  }
  return staged;
}

TEST(StageCopy, SparseFilesStaySparseAndHashAsTheirWholeContent) {
  TempDir dir;
  const uint64_t size = 16 * kMiB;
  const std::string head = testing::random_bytes(5000, 1);
  const std::string middle = testing::random_bytes(70000, 2);
  const std::string tail = testing::random_bytes(3000, 3);
  // The first case starts with a hole and has data at an offset that is no multiple of a block.
  // The second ends with one, so the copy must reach its full length although nothing is written
  // there. The third has no data at all.
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> pieces;
  } cases[] = {
      {"data at the end", {{3 * kMiB + 17, middle}, {size - tail.size(), tail}}},
      {"hole at the end", {{0, head}, {10 * kMiB, middle}}},
      {"only holes", {}},
  };
  for (const auto& c : cases) {
    const fs::path source = dir / "src" / c.name;
    write_sparse(source, size, c.pieces);
    // The pieces come to 75,000 bytes at most, so more than 4 MiB of the 16 allocated means that
    // the holes were filled in.
    if (allocated(source) > 4 * kMiB) {
      GTEST_SKIP() << "the file system of the test folder keeps no holes";
    }
    const std::string expected_digest = testing::b3sum_of(source);
    const std::atomic<bool> no{false};
    // The engine's own digest of the source must agree first, since the copies are then judged by
    // the same value.
    ASSERT_EQ(*digest_file(source, no), expected_digest) << c.name;
    for (const bool verify : {false, true}) {
      const fs::path target = dir / (verify ? "verified" : "plain") / c.name;
      const auto copied = copy_into(source, target.parent_path(), c.name, verify);
      ASSERT_TRUE(copied.has_value()) << c.name;
      EXPECT_EQ(copied->bytes(), size) << c.name;
      EXPECT_EQ(copied->digest(), expected_digest) << c.name;
      EXPECT_EQ(fs::file_size(target), size) << c.name;
      // Leaves room for rounding the pieces up to blocks, yet stays far below the 16 MiB that
      // writing out the zeros would take.
      EXPECT_LE(allocated(target), 2 * kMiB) << c.name;
      EXPECT_EQ(testing::b3sum_of(target), expected_digest) << c.name;  // and so the same content
    }
  }
}

TEST(StageCopy, VerificationReadsBackASparseCopy) {
  TempDir dir;
  const fs::path source = dir / "src/disk.img";
  write_sparse(source, 16 * kMiB, {{8 * kMiB, testing::random_bytes(10000, 4)}});
  RecordingEnv env;
  // The hook stands in for the real write and reports the full count, so the copy sees a success
  // although the first byte on disk is wrong. It calls Env::write directly and so does not come
  // back into itself.
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    return env.corrupting_write(fd, buffer, size);
  };
  // Without verify nothing here would read the target again, and the damage would go unnoticed.
  const auto corrupted = copy_into(source, dir / "store", "disk.img", /*verify=*/true, env);
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().kind, FileError::Kind::verification_mismatch);
  EXPECT_FALSE(fs::exists(dir / "store/disk.img"));
}

TEST(StageCopy, ACancelledSparseCopyStopsInItsFirstHole) {
  TempDir dir;
  const fs::path source = dir / "src/huge.img";
  // 4 GiB long with data only in the last 4096 bytes, so the copy begins in a hole that is almost
  // the whole file. A check for cancelling made only between reads of data would come after all of
  // it.
  write_sparse(source, uint64_t{1} << 32, {{(uint64_t{1} << 32) - 4096, std::string(4096, 'x')}});
  RecordingEnv env;
  const std::atomic<bool> cancel{true};
  const auto stopped = copy_into(source, dir / "store", "huge.img", false, env, cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FileError::Kind::cancelled);
  // The counter goes up only for reads that returned bytes, so zero means that no content was
  // fetched.
  EXPECT_EQ(env.reads, 0u);
  // Neither the final nor the temporary name may remain.
  EXPECT_TRUE(fs::is_empty(dir / "store"));
}

TEST(StageCopy, SizesAroundTheChunkCopyAndHashExactly) {
  TempDir dir;
  // Cut into pieces of 1 MiB, these leave a last piece one byte short, a full one, a single byte,
  // two full ones, and three full ones followed by one byte.
  for (const size_t size : {kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 3 * kMiB + 1}) {
    const std::string name = "f" + std::to_string(size);
    // The size is also the seed, so each file has its own content and a failure can be repeated.
    const std::string content = testing::random_bytes(size, static_cast<uint32_t>(size));
    write_file(dir / "src" / name, content);
    for (const bool verify : {false, true}) {
      const fs::path folder = dir / (verify ? "verified" : "plain");
      const auto copied = copy_into(dir / "src" / name, folder, name, verify);
      ASSERT_TRUE(copied.has_value()) << size;
      EXPECT_EQ(copied->bytes(), size);
      EXPECT_EQ(copied->digest(), testing::b3sum_of(dir / "src" / name)) << size;
      EXPECT_EQ(read_file(folder / name), content) << size;
    }
  }
}

TEST(StageCopy, ReplacesWhateverHoldsTheTemporaryName) {
  TempDir dir;
  write_file(dir / "src/a.txt", "fresh");
  write_file(dir / "outside.txt", "not to be touched");
  // Each case would spoil a copy that merely opened the temporary name. The leftover is longer
  // than "fresh", so its tail would show if it were not cut; the first link would send the bytes
  // into outside.txt, and the second points at nothing.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a leftover of a crash",
       [](const fs::path& part) { write_file(part, "an older and longer partial copy"); }},
      {"a link to a file elsewhere",
       [&](const fs::path& part) { fs::create_symlink(dir / "outside.txt", part); }},
      {"a dangling link", [](const fs::path& part) { fs::create_symlink("/nonexistent", part); }},
  };
  for (const auto& c : cases) {
    const fs::path store = dir / "store" / c.what;
    fs::create_directories(store);
    c.plant(store / internal::part_name("a.txt"));
    const auto copied = copy_into(dir / "src/a.txt", store, "a.txt", true);
    ASSERT_TRUE(copied.has_value()) << c.what;
    EXPECT_EQ(read_file(store / "a.txt"), "fresh") << c.what;
    // The temporary name must be gone as well, not just the copy be right.
    EXPECT_EQ(testing::list_tree(store), std::vector<std::string>{"a.txt"}) << c.what;
    EXPECT_EQ(read_file(dir / "outside.txt"), "not to be touched") << c.what;
  }

  // A folder under that name is not the engine's to remove: the copy fails and leaves it.
  const fs::path store = dir / "store/folder";
  // The inner folder keeps the outer one from being empty, so a plain rmdir could not clear it and
  // its survival can be checked.
  fs::create_directories(store / internal::part_name("a.txt") / "inside");
  const auto refused = copy_into(dir / "src/a.txt", store, "a.txt", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, std::errc::file_exists);
  // Tells that the trouble lies on the side written to, not with the source.
  EXPECT_TRUE(refused.error().destination);
  EXPECT_TRUE(fs::is_directory(store / internal::part_name("a.txt") / "inside"));
  EXPECT_FALSE(fs::exists(store / "a.txt"));
}

// Small plain files are taken whole with their digest; anything else is left to the copy, which
// then reads the file itself and reports what goes wrong.
TEST(ReadWhole, TakesSmallPlainFilesAndLeavesEverythingElseToTheCopy) {
  TempDir dir;
  const std::atomic<bool> no{false};
  const uint64_t limit = internal::read_whole_limit();
  // The limit itself is still accepted; one byte more is refused below. The file f70000 is used
  // again there for the cancelled case, where only the flag differs from a read that succeeds.
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{70000}, limit - 1, limit}) {
    const fs::path path = dir / ("f" + std::to_string(size));
    const std::string content = testing::random_bytes(size, static_cast<uint32_t>(size));
    write_file(path, content);
    const auto read = internal::read_whole(path, no, system_env());
    ASSERT_TRUE(read.has_value()) << size;
    EXPECT_EQ(read->bytes, content) << size;
    EXPECT_EQ(read->digest, testing::b3sum_of(path)) << size;
    EXPECT_EQ(read->source_stat.st_size, static_cast<off_t>(size));
  }

  write_file(dir / "large", testing::random_bytes(limit + 1, 7));
  write_sparse(dir / "sparse", 4 * kMiB / 8, {{0, "début"}});
  fs::create_directories(dir / "folder");
  write_file(dir / "growing", testing::random_bytes(5000, 8));
  RecordingEnv growing;
  bool appended = false;
  // Runs after a read has returned, so the file grows behind what was already taken. The exchange
  // lets it happen once: the first call finds false and appends, later ones find true.
  growing.on_read = [&] {
    if (!std::exchange(appended, true)) {
      std::ofstream(dir / "growing", std::ios::app) << "written while it was read";
    }
  };
  const std::atomic<bool> yes{true};
  const struct {
    const char* what;
    fs::path path;
    Env& env;
    const std::atomic<bool>& cancel;
  } refused[] = {
      {"beyond the limit", dir / "large", system_env(), no},
      {"with holes", dir / "sparse", system_env(), no},
      {"a folder", dir / "folder", system_env(), no},
      {"missing", dir / "missing", system_env(), no},
      {"grown while read", dir / "growing", growing, no},
      {"cancelled", dir / "f70000", system_env(), yes},
  };
  for (const auto& c : refused) {
    // Where holes are not kept this is an ordinary small file that may rightly be taken. Only this
    // case is passed over, as a GTEST_SKIP would drop the remaining ones too.
    if (std::string_view(c.what) == "with holes" && allocated(c.path) >= fs::file_size(c.path)) {
      continue;  // the file system of the test folder keeps no holes
    }
    EXPECT_FALSE(internal::read_whole(c.path, c.cancel, c.env).has_value()) << c.what;
  }
}

// A copy of bytes read ahead is the copy that reading the file at that moment gives: content,
// size, digest, permission bits and time, with and without verification; a damaged write is
// caught and leaves nothing behind.
TEST(StageContent, WritesWhatTheCopyOfTheFileWrites) {
  TempDir dir;
  const std::atomic<bool> no{false};
  for (const size_t size : {size_t{0}, size_t{1}, size_t{70000}, kMiB}) {
    const std::string name = "f" + std::to_string(size);
    const fs::path source = dir / "src" / name;
    write_file(source, testing::random_bytes(size, static_cast<uint32_t>(size) + 1));
    ::chmod(source.c_str(), 0640);
    for (const bool verify : {false, true}) {
      const fs::path read_folder = dir / (verify ? "copied-verified" : "copied");
      const fs::path ahead_folder = dir / (verify ? "ahead-verified" : "ahead");
      const auto copied = copy_into(source, read_folder, name, verify);
      ASSERT_TRUE(copied.has_value()) << size;
      fs::create_directories(ahead_folder);
      const internal::Fd fd(::open(ahead_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Read again for each pass, because stage_content takes the bytes by move and leaves nothing
      // for the second one.
      auto content = internal::read_whole(source, no, system_env());
      ASSERT_TRUE(content.has_value()) << size;
      auto staged =
          internal::stage_content(std::move(*content), fd.get(), name, verify, no, system_env());
      ASSERT_TRUE(staged.has_value()) << size;
      ASSERT_TRUE(staged->commit(false).has_value());
      EXPECT_EQ(staged->bytes(), copied->bytes()) << size;
      EXPECT_EQ(staged->digest(), copied->digest()) << size;
      EXPECT_EQ(staged->source_stat().st_mtim.tv_nsec, copied->source_stat().st_mtim.tv_nsec);
      EXPECT_EQ(read_file(ahead_folder / name), read_file(read_folder / name)) << size;
      // The source was set to 0640 because a new file under the common umask of 022 gets 0644, so
      // bits that were not carried over would show.
      EXPECT_EQ(fs::status(ahead_folder / name).permissions(),
                fs::status(read_folder / name).permissions());
      EXPECT_EQ(testing::mtime_of(ahead_folder / name), testing::mtime_of(read_folder / name));
    }
  }

  RecordingEnv damaging;
  damaging.on_write = [&](int fd, const void* buffer, size_t size) {
    return damaging.corrupting_write(fd, buffer, size);
  };
  const fs::path damaged = dir / "damaged";
  fs::create_directories(damaged);
  const internal::Fd fd(::open(damaged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto content = internal::read_whole(dir / "src/f70000", no, system_env());
  ASSERT_TRUE(content.has_value());
  const auto refused =
      internal::stage_content(std::move(*content), fd.get(), "f70000", true, no, damaging);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileError::Kind::verification_mismatch);
  // Nothing was committed here, so the failed staging itself has to remove its temporary file.
  EXPECT_EQ(testing::list_tree(damaged), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesto
