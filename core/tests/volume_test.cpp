// Disks that come and go (and come back elsewhere, or under another's name), mount points that
// wait for their disk, second names of folders and stores that hold what the job never stored, on
// real mounts.
#include <gtest/gtest.h>

#include "core/backup.h"
#include "core/scan.h"
#include "core/tests/engine_fixture.h"
#include "core/tests/history_model_support.h"
#include "core/tests/mounts_fixture.h"
#include "core/tests/request_fixture.h"
#include "core/volume.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::backup_request;
using testing::base_of;
using testing::BindMount;
using testing::foreign_name;
using testing::ForeignDisk;
using testing::ForeignFileSystem;
using testing::list_tree;
using testing::LoopDisk;
using testing::MemoryDisk;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// GTEST_SKIP returns from the enclosing function, which is why this is a macro and has to stand
// directly in the test body. It expands to a bare if, so an else written after it would bind to
// that if.
#define SKIP_WITHOUT(disk) \
  if (!(disk))             \
  GTEST_SKIP() << "no loop-mounted ext4 disk here (needs root and a loop device)"

// One job's backup, remembering what its last successful run found as the application does.
struct Job {
  Job(fs::path from, fs::path to, BackupType kind = BackupType::full)
      : source(std::move(from)), destination(std::move(to)), type(kind) {}

  fs::path source;
  fs::path destination;
  BackupType type;
  // Empty until a run succeeds. A failed run leaves it alone, so the next run is still compared
  // with the last good one.
  std::optional<BackupOutcome> last;
  std::unique_ptr<FailureLog> failures;

  // Runs the job once, feeding back what the last successful run recorded: its catalogue, both
  // volumes and its file count. The parameter is the number of deletions the user agreed to;
  // without it nothing is confirmed.
  tl::expected<BackupOutcome, EngineError> run(std::optional<uint64_t> confirmed = std::nullopt) {
    BackupRequest request = backup_request(source, destination, type);
    if (last) {
      // A full run starts from an empty catalogue, the other types from the one the last run left.
      request.base = type == BackupType::full ? BaseCatalog{} : base_of(*last);
      request.source_volume = last->source_volume;
      request.destination_volume = last->destination_volume;
      // Passed on for a full run too, whose empty base could not tell that the source once held
      // files.
      request.last_run_files = last->counters.files_scanned;
    }
    request.confirmed_deletions = confirmed;
    std::atomic<bool> cancel{false};
    RunProgress progress;
    // A new log for each run, so messages() read afterwards belongs to the latest run alone.
    failures = std::make_unique<FailureLog>();
    auto outcome = backup_folder(request, cancel, progress, *failures);
    if (outcome) {
      last = *outcome;
    }
    return outcome;
  }
};

// The number goes into the content as well as the name, so the files of one call differ from one
// another: photo0.jpg holds "pixels 0", photo1.jpg "pixels 1".
void write_files(const fs::path& root, int count, const std::string& prefix = "photo") {
  for (int i = 0; i < count; ++i) {
    write_file(root / (prefix + std::to_string(i) + ".jpg"), "pixels " + std::to_string(i));
  }
}

TEST(Volumes, AnUnpluggedDestinationFailsWithoutWritingToTheDiskBelow) {
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the disk is let go before the
  // temporary folder that holds its image and mount point.
  auto usb = LoopDisk::make(dir / "usb.img", dir / "usb");
  SKIP_WITHOUT(usb);
  write_files(dir / "laptop", 3);
  Job job{dir / "laptop", dir / "usb/laptop-backup"};
  ASSERT_TRUE(job.run());
  ASSERT_TRUE(job.last->destination_volume);
  EXPECT_EQ(job.last->destination_volume->file_system, "ext4");

  usb->unplug();
  const auto unplugged = job.run();
  ASSERT_FALSE(unplugged);
  // The flag in VolumeChanged tells the two sides apart: true stands for the destination, as here,
  // and false for the source.
  EXPECT_EQ(unplugged.error(), (EngineError{EngineError::VolumeChanged{true, job.destination}}));
  EXPECT_EQ(to_error_record(unplugged.error()).code, "volume_changed");
  // With the disk gone, this path is the plain folder of the disk below. An empty listing shows
  // that the refusal came before even the backup folder was created.
  EXPECT_TRUE(list_tree(dir / "usb").empty());

  // The same disk plugged in again is recognised.
  ASSERT_TRUE(usb->plug());
  EXPECT_TRUE(job.run());
}

TEST(Volumes, AnUnpluggedSourceFailsAndNeverCountsAsAnEmptySuccess) {
  TempDir dir;
  auto usb = LoopDisk::make(dir / "usb.img", dir / "usb");
  SKIP_WITHOUT(usb);
  write_files(dir / "usb", 5);
  Job job{dir / "usb", dir / "backup", BackupType::incremental};
  ASSERT_TRUE(job.run());
  usb->unplug();
  const auto unplugged = job.run();
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error(), (EngineError{EngineError::VolumeChanged{false, job.source}}));

  // Without a recorded volume (a job saved before volumes were known), the empty source stops
  // every type of run all the same.
  job.last->source_volume.reset();
  // Each refusal leaves job.last as it was, so all three types are measured against the same five
  // files.
  for (const BackupType type : {BackupType::full, BackupType::incremental, BackupType::mirror}) {
    job.type = type;
    const auto empty = job.run();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), EngineError{EngineError::SourceUnexpectedlyEmpty{5}});
  }
  // The mirror among the three types is the dangerous one: taking the empty source at its word
  // would have deleted these five copies.
  EXPECT_EQ(list_tree(dir / "backup").size(), 5u);
}

TEST(Volumes, AMirrorOfAnUnpluggedDiskNeverEmptiesTheCopyOfIt) {
  TempDir dir;
  auto usb = LoopDisk::make(dir / "usb.img", dir / "usb");
  SKIP_WITHOUT(usb);
  write_files(dir / "laptop", 3, "doc");
  write_files(dir / "usb/photos", 30);
  Job backup{dir / "laptop", dir / "usb/laptop-backup"};
  // The two jobs form a chain: the first writes onto the disk, the second mirrors that whole disk
  // to another folder.
  Job mirror{dir / "usb", dir / "nas", BackupType::mirror};
  ASSERT_TRUE(backup.run());
  ASSERT_TRUE(mirror.run());
  const auto on_nas = list_tree(dir / "nas");

  usb->unplug();
  EXPECT_FALSE(backup.run());
  // Matters for the second job as well. Had the first one left its files on the bare mount point,
  // the mirror's source would no longer look empty, and a check for emptiness alone would let it
  // through.
  EXPECT_TRUE(list_tree(dir / "usb").empty());
  const auto mirrored = mirror.run();
  ASSERT_FALSE(mirrored);
  EXPECT_TRUE(mirrored.error().is<EngineError::VolumeChanged>());
  EXPECT_EQ(list_tree(dir / "nas"), on_nas);
}

TEST(Volumes, ABindMountIsTheFolderItShows) {
  TempDir dir;
  write_files(dir / "data/src", 2);
  // alias shows the source itself under a second name, around shows the source's parent. The paths
  // share no prefix with the source, so comparing them as text would find them unrelated.
  BindMount alias(dir / "data/src", dir / "alias");
  BindMount around(dir / "data", dir / "around");
  if (!alias.mounted() || !around.mounted()) {
    GTEST_SKIP() << "bind mounts need root";
  }
  const fs::path src = dir / "data/src";
  struct Case {
    fs::path destination;
    EngineError expected;
  };
  const Case cases[] = {
      {dir / "alias/backup", EngineError::DestinationInsideSource{src, dir / "alias/backup"}},
      {dir / "alias", EngineError::SameSourceAndDestination{src}},
      {dir / "around", EngineError::SourceInsideDestination{src, dir / "around"}},
      {dir / "around/src/../src/new", EngineError::DestinationInsideSource{src, dir / "alias/new"}},
  };
  for (const Case& c : cases) {
    const auto checked = check_paths(src, c.destination);
    ASSERT_FALSE(checked) << c.destination;
    // Compares just the kind of error, the index of the variant's alternative. The paths written
    // in the expected errors are not compared.
    EXPECT_EQ(checked.error().value.index(), c.expected.value.index()) << c.destination;
  }
  // This destination holds the source as its src folder, so a mirror that ran could treat the
  // source's own files as surplus.
  Job mirror{src, dir / "around", BackupType::mirror};
  EXPECT_FALSE(mirror.run());
  EXPECT_EQ(list_tree(src).size(), 2u);
  // The counterpart: an unrelated folder that does not exist yet is accepted.
  EXPECT_TRUE(check_paths(src, dir / "elsewhere"));
}

TEST(Volumes, AMirrorLeavesWhatAnotherMountShowsInItsStore) {
  TempDir dir;
  write_file(dir / "src/a.txt", "a");
  write_file(dir / "src/inner/x.txt", "x");
  Job mirror{dir / "src", dir / "store", BackupType::mirror};
  ASSERT_TRUE(mirror.run());
  // Makes the stored inner/x.txt due for deletion in the next run, before the mount below covers
  // it.
  fs::remove_all(dir / "src/inner");
  write_file(dir / "other/x.txt", "someone else's");
  write_file(dir / "other/y.txt", "someone else's too");
  // The mount puts a stranger's x.txt at the very path the job's catalogue lists as its own, so
  // the catalogue alone would not protect it.
  BindMount inner(dir / "other", dir / "store/inner");
  if (!inner.mounted()) {
    GTEST_SKIP() << "bind mounts need root";
  }
  const auto outcome = mirror.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->counters.files_deleted, 0u);
  EXPECT_EQ(read_file(dir / "other/x.txt"), "someone else's");
  EXPECT_EQ(read_file(dir / "other/y.txt"), "someone else's too");
  // The folder left alone is reported once, by its path in the store, although the run as a whole
  // succeeds.
  const auto lines = mirror.failures->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((dir / "store/inner").string()), std::string::npos) << lines[0];
}

TEST(Volumes, AMirrorDeletesOnlyWhatTheJobStored) {
  TempDir dir;
  write_file(dir / "src/a.txt", "a");
  // Present before the first run, so it is in no catalogue of this job.
  write_file(dir / "disk/Photos2019/beach.jpg", "the user's own");
  fs::create_directories(dir / "disk/lost+found");
  Job mirror{dir / "src", dir / "disk", BackupType::mirror};
  const auto first = mirror.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->counters.files_deleted, 0u);
  // beach.jpg is the one file found but not stored by the job. The two folders do not add to the
  // number.
  EXPECT_EQ(first->files_left, 1u);
  EXPECT_EQ(
      list_tree(dir / "disk"),
      (std::vector<std::string>{"Photos2019/", "Photos2019/beach.jpg", "a.txt", "lost+found/"}));
  fs::remove(dir / "src/a.txt");
  write_file(dir / "src/b.txt", "b");
  const auto second = mirror.run();
  ASSERT_TRUE(second);
  // a.txt is in the catalogue of the first run and gone from the source, so it goes, while the
  // files found there stay.
  EXPECT_EQ(second->counters.files_deleted, 1u);
  EXPECT_TRUE(fs::exists(dir / "disk/Photos2019/beach.jpg"));
  EXPECT_TRUE(fs::exists(dir / "disk/lost+found"));
}

TEST(Volumes, AMassDeletionWaitsForTheUsersConfirmationOfItsCount) {
  TempDir dir;
  write_files(dir / "src", 40);
  Job mirror{dir / "src", dir / "store", BackupType::mirror};
  ASSERT_TRUE(mirror.run());
  // The folder renamed away, a new one in its place.
  fs::rename(dir / "src", dir / "src-old");
  // One file in the new folder keeps the source from being empty, so the run gets past that check
  // and meets the one on deletions.
  write_file(dir / "src/new.txt", "n");

  // No confirmation and a confirmation of another number are refused alike: agreeing to 39
  // deletions does not cover 40.
  for (const std::optional<uint64_t> wrong :
       {std::optional<uint64_t>(), std::optional<uint64_t>(39)}) {
    const auto stopped = mirror.run(wrong);
    ASSERT_FALSE(stopped);
    // All 40 files held by the store would go. The second attempt reports the same numbers,
    // because the failed first one did not replace the catalogue in mirror.last.
    EXPECT_EQ(stopped.error(), (EngineError{EngineError::MassDeletion{40, 40}}));
    EXPECT_EQ(list_tree(dir / "store").size(), 41u);  // the new file was copied, nothing deleted
  }
  EXPECT_NE(to_error_record(EngineError{EngineError::MassDeletion{40, 40}}).message.find("40"),
            std::string::npos);
  // The exact count lets the run through, and mirror.last still lists the 40 old files, so they
  // can be deleted now.
  const auto confirmed = mirror.run(40);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->counters.files_deleted, 40u);
  EXPECT_EQ(list_tree(dir / "store"), (std::vector<std::string>{"new.txt"}));
}

TEST(Volumes, FewOrMinorityDeletionsNeedNoConfirmation) {
  struct Case {
    int held;
    int removed;
  };
  // Each case crosses one line but not both: 19 of 30 is more than half but a small number, 25 of
  // 50 is a larger number but no more than half.
  for (const Case c : {Case{30, 19}, Case{50, 25}}) {
    TempDir dir;
    write_files(dir / "src", c.held);
    Job mirror{dir / "src", dir / "store", BackupType::mirror};
    ASSERT_TRUE(mirror.run());
    for (int i = 0; i < c.removed; ++i) {
      fs::remove(dir / "src" / ("photo" + std::to_string(i) + ".jpg"));
    }
    const auto outcome = mirror.run();
    ASSERT_TRUE(outcome) << c.held << " " << c.removed;
    EXPECT_EQ(outcome->counters.files_deleted, static_cast<uint64_t>(c.removed));
  }
}

TEST(Volumes, CaseTwinsAndForbiddenNamesOnAFatDiskAreFailureLines) {
  TempDir dir;
  auto fat = testing::FatDisk::make(dir / "fat.img", dir / "fat");
  if (!fat) {
    GTEST_SKIP() << "no FUSE FAT disk here (needs /dev/fuse and fusefat)";
  }
  EXPECT_TRUE(name_rules(dir / "fat").folds_case);
  // The backup folder has not been made yet, so the rules have to come from the disk that will
  // hold it.
  EXPECT_TRUE(name_rules(dir / "fat/backup").windows_names);
  EXPECT_FALSE(name_rules(dir.path()).folds_case);
  write_file(dir / "src/readme.txt", "small letters");
  write_file(dir / "src/README.TXT", "capitals");
  write_file(dir / "src/a:b.txt", "colon");
  write_file(dir / "src/trailing.", "dot");
  write_file(dir / "src/plain.txt", "plain");
  Job mirror{dir / "src", dir / "fat/backup", BackupType::mirror};
  // The second round shows that the result is stable: the two stored files are skipped as
  // unchanged, and the refused names fail again without causing a deletion.
  for (int round = 0; round < 2; ++round) {
    const auto outcome = mirror.run();
    ASSERT_TRUE(outcome) << technical_text(outcome.error());
    EXPECT_EQ(outcome->counters.files_copied, round == 0 ? 2u : 0u);
    EXPECT_EQ(outcome->counters.files_skipped, round == 0 ? 0u : 2u);
    EXPECT_EQ(outcome->counters.files_deleted, 0u);
    EXPECT_EQ(outcome->catalog.size(), 2u);
    const auto lines = mirror.failures->messages();
    // Five source files, two stored: one of the twins, the colon and the trailing dot make up the
    // three lines.
    ASSERT_EQ(lines.size(), 3u) << round;
    std::string joined;
    for (const auto& line : lines) {
      joined += line + "\n";
    }
    EXPECT_NE(joined.find("majuscules des minuscules"), std::string::npos) << joined;
    EXPECT_NE(joined.find((dir / "src/a:b.txt").string()), std::string::npos) << joined;
    EXPECT_NE(joined.find((dir / "src/trailing.").string()), std::string::npos) << joined;
  }
  // The twin stored first is the one whose content the store holds.
  const std::string stored = read_file(dir / "fat/backup/readme.txt");
  EXPECT_TRUE(mirror.last->catalog.contains("readme.txt") ? stored == "small letters"
                                                          : stored == "capitals");
}

// Two disks formatted alike and named alike, plugged in turn through one loop device node (or, for
// a driver that reads its image itself, from one file) at one folder: only what their file systems
// say of themselves tells them apart.
class ForeignVolumes : public ::testing::TestWithParam<ForeignFileSystem> {};

TEST_P(ForeignVolumes, TwinDisksOnOneDeviceNodeAreTwoVolumes) {
  const ForeignFileSystem kind = GetParam();
  TempDir dir;
  // Both images get the same label, and a kind that cannot be formatted on this machine skips the
  // test instead of failing it.
  for (const char* image : {"a.img", "b.img"}) {
    if (auto formatted = ForeignDisk::format(kind, dir / image, "SAME"); !formatted) {
      GTEST_SKIP() << "no " << foreign_name(kind) << " disk here: " << formatted.error();
    }
  }
  // Empty for the first disk, then the device that disk got, handed back so that the next one is
  // plugged in through the same node.
  std::string device;
  // The identity found under the disk that image holds while it is plugged in as disk.img.
  const auto plugged = [&](const char* image) -> tl::expected<VolumeId, std::string> {
    // Both images take the same file name in turn, so the path of the image cannot tell them apart
    // either.
    fs::rename(dir / image, dir / "disk.img");
    std::optional<VolumeId> found;
    {
      auto disk = ForeignDisk::plug_in(kind, dir / "disk.img", dir / "usb", device);
      if (!disk) {
        return tl::unexpected(disk.error());
      }
      device = disk->device();
      // The block around this ends the disk's life before the image gets its own name back, so the
      // file is not renamed while plugged in.
      found = volume_of(dir / "usb/backup");
    }
    fs::rename(dir / "disk.img", dir / image);
    return found ? tl::expected<VolumeId, std::string>(*found)
                 : tl::unexpected(std::string("no volume under the mount point"));
  };
  // Each step runs only if the one before it succeeded and otherwise passes its error on, so
  // testing again alone covers all three.
  const auto first = plugged("a.img");
  const auto other = first ? plugged("b.img") : first;
  const auto again = other ? plugged("a.img") : other;
  if (!again) {
    GTEST_SKIP() << "no " << foreign_name(kind) << " disk here: " << again.error();
  }
  // A key of this form comes from the disk itself and not from where it is plugged in.
  EXPECT_TRUE(first->key.starts_with("uuid:")) << first->text();
  EXPECT_FALSE(first->same_volume(*other)) << first->text() << " / " << other->text();
  EXPECT_TRUE(first->same_volume(*again)) << first->text() << " / " << again->text();
  // The identity has to survive being saved as text and read back, the way a job keeps it.
  EXPECT_TRUE(VolumeId::parse(first->text())->same_volume(*again));
  EXPECT_EQ(first->label, "SAME");
  EXPECT_EQ(other->label, "SAME");
  // A job recorded before superblocks were read holds where the disk was plugged, and still
  // finds it there.
  ASSERT_FALSE(again->former_key.empty());
  EXPECT_TRUE(VolumeId::parse(again->file_system + " " + again->former_key)->same_volume(*again));
}

INSTANTIATE_TEST_SUITE_P(ForeignDisks, ForeignVolumes,
                         ::testing::Values(ForeignFileSystem::fat, ForeignFileSystem::exfat,
                                           ForeignFileSystem::ntfs),
                         [](const auto& param_info) {
                           // GoogleTest builds the test's name from this, so each name has to be
                           // unique and made of letters, digits and underscores.
                           return std::string(foreign_name(param_info.param));
                         });

TEST(Volumes, ALabelNamesAVolumeForTheScreensOnly) {
  TempDir dir;
  auto named = LoopDisk::make(dir / "named.img", dir / "usb", "Photos 2019");
  auto plain = LoopDisk::make(dir / "plain.img", dir / "plain");
  SKIP_WITHOUT(named && plain);
  MemoryDisk memory(dir / "ram");
  // Without the mount, dir / "ram" lies on whatever file system holds the temporary folder, and
  // the label expected below would not apply.
  if (volume_of(dir / "ram")->file_system != "tmpfs") {
    GTEST_SKIP() << "no memory disk here (mounting one needs root)";
  }
  // The first path does not exist, so its volume is that of the disk above it. The other two
  // volumes have no label of their own and are called after the folder they are mounted on.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "usb/not/yet/made", "Photos 2019"},
      {dir / "plain", "plain"},
      {dir / "ram", "ram"},
  };
  for (const auto& [folder, label] : cases) {
    const auto volume = volume_of(folder);
    ASSERT_TRUE(volume) << folder;
    EXPECT_EQ(volume->label, label) << folder;
    // The text holds the file system and the key but not the label, so a disk given another label
    // is still the one recorded.
    EXPECT_EQ(volume->text(), volume->file_system + " " + volume->key) << folder;
  }
}

TEST(Volumes, ADiskPluggedInElsewhereIsFoundThereAndNeverItsNamesake) {
  TempDir dir;
  // Both disks are labelled USB and both mount folders are called USB, which leaves the key as the
  // only difference.
  auto usb = LoopDisk::make(dir / "usb.img", dir / "media/USB", "USB");
  auto namesake = LoopDisk::make(dir / "namesake.img", dir / "media/other/USB", "USB");
  SKIP_WITHOUT(usb && namesake);
  const auto recorded = volume_of(dir / "media/USB/backup");
  ASSERT_TRUE(recorded);
  // Goes through text and back, so the search has no more to go on than a saved job would.
  const auto stored = VolumeId::parse(recorded->text());
  const auto here = find_mounted(*stored);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->mount_point, (dir / "media/USB").string());
  EXPECT_EQ(here->label, "USB");

  usb->unplug();
  // The namesake is still mounted at this point and must not be offered in place of the absent
  // disk.
  EXPECT_FALSE(find_mounted(*stored));
  auto again = LoopDisk::plug_in(dir / "usb.img", dir / "media/USB1");
  ASSERT_TRUE(again);
  const auto moved = find_mounted(*stored);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->mount_point, (dir / "media/USB1").string());
  EXPECT_TRUE(moved->same_volume(*recorded));
  const auto other = find_mounted(*volume_of(dir / "media/other/USB"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->mount_point, (dir / "media/other/USB").string());

  // Keys that tell where a volume was, not which it is, are not followed.
  MemoryDisk memory(dir / "ram");
  // Such a key is merely the mount path, so any disk mounted there later would match it.
  ASSERT_EQ(volume_of(dir / "ram")->key, "mount:" + (dir / "ram").string());
  EXPECT_FALSE(find_mounted(*volume_of(dir / "ram")));
}

TEST(Volumes, AFolderBeneathAnAbsentDisksMountPointIsAwaited) {
  TempDir dir;
  const fs::path fstab = dir / "fstab";
  // Mixes entries that name no usable folder (swap, a relative path) with ones that do. "\\040"
  // reaches the file as \040, the way fstab writes a blank, and the share's mount point ends in a
  // slash that must not matter.
  write_file(fstab,
             "# <file system> <mount point> <type> <options> <dump> <pass>\n"
             "UUID=1234 / ext4 errors=remount-ro 0 1\n"
             "/dev/sda3 none swap sw 0 0\n"
             "/swapfile swap swap defaults 0 0\n"
             "LABEL=relative backup ext4 defaults 0 0\n"
             "UUID=abcd " +
                 (dir / "backup").string() + " ext4 noauto,nofail 0 2\n" + "LABEL=Photos " +
                 (dir / "my").string() + "\\040photos exfat noauto 0 0\n" + "//nas/share " +
                 (dir / "backup/nas").string() + "/ cifs noauto 0 0\n");
  const fs::path media = dir / "media";
  fs::create_directories(dir / "backup");
  fs::create_directories(dir / "home/user");
  fs::create_symlink(dir / "backup", dir / "home/user/backup-disk");
  // Uses the test's own table and media folder, so the machine's real /etc/fstab has no say in the
  // result.
  const auto awaited = [&](const fs::path& folder) {
    return awaited_mount_point(folder, fstab, {media});
  };
  struct Case {
    fs::path folder;
    std::optional<fs::path> unplugged;  // awaited when no disk is mounted
    std::optional<fs::path> plugged;    // and when each of them is
  };
  // The deepest awaited mount point decides: backup/nas/photos waits for backup/nas even when
  // backup is mounted. backups/laptop merely begins with the same letters as backup and waits for
  // nothing. Under the media folder two levels are taken, so STICK/backups is awaited until a disk
  // is found mounted on STICK.
  const Case cases[] = {
      {dir / "backup", dir / "backup", std::nullopt},
      {dir / "backup/laptop", dir / "backup", std::nullopt},
      {dir / "home/user/backup-disk/laptop", dir / "backup", std::nullopt},
      {dir / "backup/nas/photos", dir / "backup/nas", dir / "backup/nas"},
      {dir / "my photos/2019", dir / "my photos", dir / "my photos"},
      {dir / "backups/laptop", std::nullopt, std::nullopt},
      {dir / "home/user/Backups", std::nullopt, std::nullopt},
      {media / "alice/USB/backup", media / "alice/USB", std::nullopt},
      {media / "STICK/backups/2024", media / "STICK/backups", std::nullopt},
      {"/", std::nullopt, std::nullopt},
  };
  // Runs before any disk is needed, so this half is checked even on a machine where the rest is
  // skipped.
  for (const Case& c : cases) {
    EXPECT_EQ(awaited(c.folder), c.unplugged) << c.folder;
  }
  auto backup = LoopDisk::make(dir / "backup.img", dir / "backup");
  auto usb = LoopDisk::make(dir / "usb.img", media / "alice/USB");
  auto stick = LoopDisk::make(dir / "stick.img", media / "STICK");
  SKIP_WITHOUT(backup && usb && stick);
  // Nothing was mounted for the share or for "my photos", so those two are still awaited while the
  // other disks are present.
  for (const Case& c : cases) {
    EXPECT_EQ(awaited(c.folder), c.plugged) << c.folder;
  }
}

}  // namespace
}  // namespace kesto
