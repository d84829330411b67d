#include "core/copy_internal.h"

#include <gtest/gtest.h>

#include <cstdio>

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
  ASSERT_TRUE(fd.valid());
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
  const internal::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto staged = internal::stage_copy(source, fd.get(), name, verify, cancel, env);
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
    if (allocated(source) > 4 * kMiB) {
      GTEST_SKIP() << "the file system of the test folder keeps no holes";
    }
    const std::string expected_digest = testing::b3sum_of(source);
    const std::atomic<bool> no{false};
    ASSERT_EQ(*digest_file(source, no), expected_digest) << c.name;
    for (const bool verify : {false, true}) {
      const fs::path target = dir / (verify ? "verified" : "plain") / c.name;
      const auto copied = copy_into(source, target.parent_path(), c.name, verify);
      ASSERT_TRUE(copied.has_value()) << c.name;
      EXPECT_EQ(copied->bytes(), size) << c.name;
      EXPECT_EQ(copied->digest(), expected_digest) << c.name;
      EXPECT_EQ(fs::file_size(target), size) << c.name;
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
  env.on_write = [&](int fd, const void* buffer, size_t size) {
    return env.corrupting_write(fd, buffer, size);
  };
  const auto corrupted = copy_into(source, dir / "store", "disk.img", /*verify=*/true, env);
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().kind, FileError::Kind::verification_mismatch);
  EXPECT_FALSE(fs::exists(dir / "store/disk.img"));
}

TEST(StageCopy, ACancelledSparseCopyStopsInItsFirstHole) {
  TempDir dir;
  const fs::path source = dir / "src/huge.img";
  write_sparse(source, uint64_t{1} << 32, {{(uint64_t{1} << 32) - 4096, std::string(4096, 'x')}});
  RecordingEnv env;
  const std::atomic<bool> cancel{true};
  const auto stopped = copy_into(source, dir / "store", "huge.img", false, env, cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, FileError::Kind::cancelled);
  EXPECT_EQ(env.reads, 0u);
  EXPECT_TRUE(fs::is_empty(dir / "store"));
}

TEST(StageCopy, SizesAroundTheChunkCopyAndHashExactly) {
  TempDir dir;
  for (const size_t size : {kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 3 * kMiB + 1}) {
    const std::string name = "f" + std::to_string(size);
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
    EXPECT_EQ(testing::list_tree(store), std::vector<std::string>{"a.txt"}) << c.what;
    EXPECT_EQ(read_file(dir / "outside.txt"), "not to be touched") << c.what;
  }

  // A folder under that name is not the engine's to remove: the copy fails and leaves it.
  const fs::path store = dir / "store/folder";
  fs::create_directories(store / internal::part_name("a.txt") / "inside");
  const auto refused = copy_into(dir / "src/a.txt", store, "a.txt", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, std::errc::file_exists);
  EXPECT_TRUE(refused.error().destination);
  EXPECT_TRUE(fs::is_directory(store / internal::part_name("a.txt") / "inside"));
  EXPECT_FALSE(fs::exists(store / "a.txt"));
}

}  // namespace
}  // namespace kesto
