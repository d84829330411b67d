// Destinations: the registry of named destination folders (table destinations), the inspection of
// one folder (is it there, can a backup write into it, how full is its volume) and the storage
// overview over every folder the application knows.
//
// Volumes are the machine's mounted file systems as /proc/self/mountinfo lists them, read afresh
// at every inspection, with their figures from statvfs. File systems of the kernel's own objects
// (proc, sysfs, devtmpfs, devpts, cgroup, the debug and tracing file systems and the like) are
// left out, since no backup can go there. Those that hold files are kept, memory-backed (tmpfs)
// and container roots (overlay) included: in a container they may be the only volume a folder
// sits on. When several mounts share one mount point, the last one listed is the one in view and
// the only one kept. A drive is removable when its whole disk says so in sysfs, or when the disk
// hangs off a USB bus: external USB disks often report themselves as fixed.
//
// Everything here is safe from any thread. Each statement runs on its own pooled connection;
// inspections touch the disk and may block for as long as an unreachable network share takes to
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/codec/codec.h"
#include "app/command_error.h"
#include "app/json.h"
#include "core/volume.h"

namespace kesto {

struct AppState;
class DbPool;

inline constexpr std::string_view kWriteProbeName = ".kesto-write-probe";

// Counting the entries of an inspected folder stops here: the screens only need to know whether
// a folder already holds something, and roughly how much.
inline constexpr uint64_t kEntryCountCap = 10000;

// Size and free space of a mounted file system.
struct VolumeSpace {
  uint64_t total_bytes = 0;      // f_blocks × f_frsize
  uint64_t available_bytes = 0;  // f_bavail × f_frsize: what an unprivileged writer may use

  bool operator==(const VolumeSpace&) const = default;
};

// Where the volume lookup reads the machine's mounts. The real one reads /proc, statvfs and
// /sys; tests hand in a fake mount table and figures.
class VolumeSystem {
 public:
  virtual ~VolumeSystem() = default;
  // The mount table in the format of /proc/self/mountinfo; empty when it cannot be read.
  virtual std::string mount_table() const = 0;
  // Nothing when the file system mounted there cannot be asked.
  virtual std::optional<VolumeSpace> space(const std::string& mount_point) const = 0;
  // Whether the mount's block device (major:minor, or for file systems on an anonymous device
  // such as btrfs, the device file named as the mount's source) belongs to a removable or
  // USB-attached drive.
  virtual bool removable(uint32_t major, uint32_t minor, const std::string& source) const = 0;
};

// The machine's own mounts.
const VolumeSystem& system_volumes();

struct VolumeInfo {
  std::string mount_point;
  std::string file_system;
  VolumeSpace space;
  bool is_removable = false;

  bool operator==(const VolumeInfo&) const = default;
};

// The volume holding `path` (made absolute against the current folder): the mount whose mount
// point is the longest leading part of it, component by component; nothing when none is.
std::optional<VolumeInfo> find_volume(std::string_view path,
                                      const VolumeSystem& volumes = system_volumes());

struct PathInspection {
  std::string path;
  bool exists = false;    // the path is a folder (links followed)
  bool writable = false;  // a file could be created in it just now
  std::optional<VolumeInfo> volume;
  std::optional<std::string> problem;  // French, for the user
  // Entries directly in the folder (the probe aside), at most kEntryCountCap; nothing when the
  // path is not a folder or its entries cannot be listed.
  std::optional<uint64_t> entry_count;
};

// Never fails: every problem shows in the answer. Checks that the folder takes a new file by
// creating an empty ".kesto-write-probe" in it and removing it again; a file of that name already
// there is emptied and removed, and a link of that name is removed without touching its target.
PathInspection inspect_path(std::string_view path, const VolumeSystem& volumes = system_volumes());

// How long an inspection may take before its folder counts as not answering.
inline constexpr std::chrono::milliseconds kInspectionLimit{2000};

// inspect_path() off the calling thread, at most one in flight per folder: a folder that does not
// answer within limit (a hung network share, a paused FUSE file system) is reported missing, with
// a problem that says so, and the caller goes on. When registered is given, a folder found on
// another volume (the disk is unplugged, its bare mount point remains) is reported missing too,
// without volume figures. found, when given, receives the volume found under the folder. A call
// that does not answer in time goes on after its caller has moved on: volumes must live as long
// as the process (the machine's own do).
PathInspection inspect_path_within(std::string_view path,
                                   const std::optional<VolumeId>& registered = std::nullopt,
                                   std::optional<VolumeId>* found = nullptr,
                                   std::chrono::milliseconds limit = kInspectionLimit,
                                   const VolumeSystem& volumes = system_volumes());

// Whether a job's destination is usable now: an existing folder (links followed) on the volume
// recorded for it, answering within kInspectionLimit.
bool folder_available(const std::string& path, const std::optional<VolumeId>& expected);

// A job destination folder that lies at or beneath no registered destination: it counts in the
// storage figures like a destination, so the screens list it beside them.
struct UnregisteredFolder {
  std::string path;
  PathInspection status;
  std::vector<int64_t> job_ids;  // the jobs writing into exactly this folder, by id
  std::optional<std::string> last_backup_at;
  int64_t stored_bytes = 0;  // size of each job's latest successful copy, summed
};

struct StorageOverview {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  int32_t destinations_online = 0;
  int32_t destinations_offline = 0;
  // One entry per folder counted outside the registered destinations, in the order counted.
  std::vector<UnregisteredFolder> unregistered_folders;
};

// Inspects every registered destination folder, then every distinct job destination folder that
// lies at or beneath none of them (those are their destination's), each on the volume it was last
// found on, and sums the figures of the distinct volumes behind the folders found (a volume
// reached through two mount points once). Fails only on its query.
CommandResult<StorageOverview> storage_overview(const DbPool& pool,
                                                const VolumeSystem& volumes = system_volumes());

// The overview as the screens receive it. The unregistered folders are written last, under
// "unregistered_folders", only when asked: the dashboard's figures do not carry them.
Json storage_overview_json(const StorageOverview& overview, bool with_folders = false);

inline constexpr std::string_view kDestinationKindNames[] = {"local", "external", "network"};
inline constexpr codec::TextNames kDestinationKind{"DestinationKind", kDestinationKindNames};

// A registered destination as the screens receive it: its folder's inspection and the figures of
// the jobs writing into it.
struct DestinationView {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  PathInspection status;
  int64_t job_count = 0;
  std::optional<std::string> last_backup_at;
  int64_t stored_bytes = 0;
};

// The payload of create_destination and update_destination, as sent.
struct SaveDestinationRequest {
  std::string name;
  std::string path;
  std::optional<std::string> kind;
};

// Name and path trimmed and not empty (invalid_input otherwise); the kind "local", "external" or
// "network" exactly once trimmed, anything else (or nothing) becoming "local".
CommandResult<SaveDestinationRequest> validate_destination(const SaveDestinationRequest& request);

// The four registry commands. Views carry the inspection of the folder and the figures of the
// jobs that write into it (a job belongs to a destination when its destination_path lies at or
// beneath the destination's folder, compared part by part once both are absolute and free of dot
// parts). A folder that sits on another volume than the one it was first found on (its disk is
// unplugged) is offline and shows no volume figures. A listing stamps last_seen_at of every folder
// it finds, after building its views: each view shows when the folder was seen before this
// listing. Inspections are bounded by kInspectionLimit.
CommandResult<Json> list_destinations(const DbPool& pool);
CommandResult<Json> create_destination(const DbPool& pool, const SaveDestinationRequest& payload);
CommandResult<Json> update_destination(const DbPool& pool, std::string_view destination_id,
                                       const SaveDestinationRequest& payload);
// Refused (conflict) while jobs still write to the folder; the folder itself is left alone.
CommandResult<void> delete_destination(const DbPool& pool, std::string_view destination_id);

// The volume recorded for the deepest registered destination at or beneath which `folder` lies
// (compared part by part, as the registry's figures are), labelled with the destination's name
// when its file system gave no label; nothing without one or on a database failure.
std::optional<VolumeId> registered_volume_of(const DbPool& pool, const std::string& folder);

// `folder` carried from beneath `from` to the same place beneath `to`, when it lies at or beneath
// `from` (compared part by part): a disk's folder once the disk is mounted elsewhere.
std::optional<std::string> carried_over(const std::string& folder, const std::string& from,
                                        const std::string& to);

}  // namespace kesto

// Volumes and the overview are written with the figures derived from their sizes: used bytes
// (never below zero) and the used share in percent (0 for an empty size).
namespace kesto {
struct VolumeView {
  std::string mount_point;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t used_bytes = 0;
  double used_percent = 0;
  std::string file_system;
  bool is_removable = false;
};

struct StorageFigures {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t used_bytes = 0;
  double used_percent = 0;
  int32_t destinations_online = 0;
  int32_t destinations_offline = 0;
  // Only in the answer of storage_overview: the dashboard's figures do not carry them.
  std::optional<std::vector<UnregisteredFolder>> unregistered_folders;
};

// The overview's figures, with its unregistered folders when asked.
StorageFigures storage_figures(const StorageOverview& overview, bool with_folders = false);

struct DestinationArguments {
  std::string destination_id;
};
struct CreateDestinationArguments {
  SaveDestinationRequest payload;
};
struct UpdateDestinationArguments {
  std::string destination_id;
  SaveDestinationRequest payload;
};
struct InspectPathArguments {
  std::string path;
};

// Handlers for the command table.
CommandResult<Json> cmd_list_destinations(AppState& state);
CommandResult<Json> cmd_create_destination(AppState& state, const CreateDestinationArguments& args);
CommandResult<Json> cmd_update_destination(AppState& state, const UpdateDestinationArguments& args);
CommandResult<void> cmd_delete_destination(AppState& state, const DestinationArguments& args);
CommandResult<PathInspection> cmd_inspect_destination_path(AppState& state,
                                                           const InspectPathArguments& args);
CommandResult<StorageFigures> cmd_storage_overview(AppState& state);
}  // namespace kesto

template <>
struct kesto::codec::Fields<kesto::VolumeView> {
  static constexpr std::string_view name = "VolumeInfo";
  static constexpr auto list = std::tuple{
      field("mount_point", &VolumeView::mount_point),
      field("total_bytes", &VolumeView::total_bytes),
      field("available_bytes", &VolumeView::available_bytes),
      field("used_bytes", &VolumeView::used_bytes),
      field("used_percent", &VolumeView::used_percent),
      field("file_system", &VolumeView::file_system),
      field("is_removable", &VolumeView::is_removable),
  };
};

// Written only: a volume is never sent to the back end.
template <>
struct kesto::codec::Wire<kesto::VolumeInfo> {
  static Json encode(const VolumeInfo& volume);
  static std::string typescript() { return "VolumeInfo"; }
  static std::string declaration() { return Wire<VolumeView>::declaration(false); }
};

template <>
struct kesto::codec::Fields<kesto::PathInspection> {
  static constexpr std::string_view name = "PathInspection";
  static constexpr auto list = std::tuple{
      field("path", &PathInspection::path),
      field("exists", &PathInspection::exists),
      field("writable", &PathInspection::writable),
      field("volume", &PathInspection::volume),
      field("problem", &PathInspection::problem),
      field("entry_count", &PathInspection::entry_count),
  };
};

template <>
struct kesto::codec::Fields<kesto::UnregisteredFolder> {
  static constexpr std::string_view name = "UnregisteredFolder";
  static constexpr auto list = std::tuple{
      field("path", &UnregisteredFolder::path),
      field("status", &UnregisteredFolder::status),
      field("job_ids", &UnregisteredFolder::job_ids),
      field("last_backup_at", &UnregisteredFolder::last_backup_at),
      field("stored_bytes", &UnregisteredFolder::stored_bytes),
  };
};

template <>
struct kesto::codec::Fields<kesto::StorageFigures> {
  static constexpr std::string_view name = "StorageOverview";
  static constexpr auto list = std::tuple{
      field("total_bytes", &StorageFigures::total_bytes),
      field("available_bytes", &StorageFigures::available_bytes),
      field("used_bytes", &StorageFigures::used_bytes),
      field("used_percent", &StorageFigures::used_percent),
      field("destinations_online", &StorageFigures::destinations_online),
      field("destinations_offline", &StorageFigures::destinations_offline),
      field("unregistered_folders", &StorageFigures::unregistered_folders).omitted_when_empty(),
  };
};

template <>
struct kesto::codec::Fields<kesto::SaveDestinationRequest> {
  static constexpr std::string_view name = "SaveDestinationRequest";
  static constexpr auto list = std::tuple{
      field("name", &SaveDestinationRequest::name),
      field("path", &SaveDestinationRequest::path),
      field("kind", &SaveDestinationRequest::kind).optional().shown_as(kesto::kDestinationKind),
  };
};

template <>
struct kesto::codec::Fields<kesto::DestinationView> {
  static constexpr std::string_view name = "DestinationView";
  static constexpr auto list = std::tuple{
      field("id", &DestinationView::id),
      field("name", &DestinationView::name),
      field("path", &DestinationView::path),
      field("kind", &DestinationView::kind).shown_as(kesto::kDestinationKind),
      field("created_at", &DestinationView::created_at),
      field("last_seen_at", &DestinationView::last_seen_at),
      field("status", &DestinationView::status),
      field("job_count", &DestinationView::job_count),
      field("last_backup_at", &DestinationView::last_backup_at),
      field("stored_bytes", &DestinationView::stored_bytes),
  };
};

template <>
struct kesto::codec::Fields<kesto::DestinationArguments> {
  static constexpr std::string_view name = "DestinationArguments";
  static constexpr auto list = std::tuple{
      field("destinationId", &DestinationArguments::destination_id),
  };
};

template <>
struct kesto::codec::Fields<kesto::CreateDestinationArguments> {
  static constexpr std::string_view name = "CreateDestinationArguments";
  static constexpr auto list = std::tuple{
      field("payload", &CreateDestinationArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::UpdateDestinationArguments> {
  static constexpr std::string_view name = "UpdateDestinationArguments";
  static constexpr auto list = std::tuple{
      field("destinationId", &UpdateDestinationArguments::destination_id),
      field("payload", &UpdateDestinationArguments::payload),
  };
};

template <>
struct kesto::codec::Fields<kesto::InspectPathArguments> {
  static constexpr std::string_view name = "InspectPathArguments";
  static constexpr auto list = std::tuple{
      field("path", &InspectPathArguments::path),
  };
};
