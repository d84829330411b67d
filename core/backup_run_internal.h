// A backup run from the inside, shared by the engine's files and not for callers. BackupRun
// decides and copies file by file (backup.cpp), keeps what it replaces and displaces
// (replaced_copies.cpp), gives each file its name in the store (store_names.cpp) and, for a
// mirror, sweeps what the source lost (mirror_pass.cpp); the reading side walks the source on a
// thread of its own ahead of it (walk_ahead.cpp).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/backup.h"
#include "core/beneath_internal.h"
#include "core/copy_internal.h"
#include "core/fs_internal.h"
#include "core/hash_set_internal.h"
#include "core/scan.h"
#include "core/scan_internal.h"
#include "core/versions.h"
#include "core/walk_internal.h"

namespace kesto::internal {

inline constexpr std::string_view kMismatchText = "la copie relue ne correspond pas à la source";
inline constexpr std::string_view kRefusedNameText =
    "son nom ne peut pas servir de chemin dans la sauvegarde";
inline constexpr std::string_view kOtherVolumeText =
    "un autre volume est monté dans la destination : rien n'y est supprimé";
inline constexpr std::string_view kCaseTwinText =
    "le support de sauvegarde ne distingue pas les majuscules des minuscules, et {} y est déjà "
    "sauvegardé sous ce nom";
inline constexpr std::string_view kUnholdableNameText =
    "le support de sauvegarde ne peut pas porter ce nom (caractère \" * : < > ? \\ | interdit, ou "
    "point ou espace final)";
inline constexpr std::string_view kNameTakenText =
    "un autre élément de la source est déjà sauvegardé sous le nom {}";
inline constexpr std::string_view kReservedNameText =
    "ce nom est réservé aux versions conservées de la sauvegarde";
inline constexpr std::string_view kTooLargeText =
    "trop volumineux pour un disque FAT32 (4 Go au plus)";
inline constexpr std::string_view kNotKeptText =
    "la version précédente n'a pas pu être conservée : la copie sauvegardée n'est pas remplacée";

inline tl::unexpected<EngineError> cancelled() {
  return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
}

// A digest of a source file read ahead of the run's decision, on another thread.
using ReadyDigest = std::optional<tl::expected<std::string, FileError>>;

// What the walking thread found of a file ahead of the run's thread: its catalogue name (nothing
// when no name can serve), base entry and entry among what earlier runs placed; its digest, for a
// file that may be unchanged; or its whole content, for a small file that will be copied.
struct ReadAhead {
  std::optional<std::string> name;
  const BaseEntry* base = nullptr;
  const BaseEntry* placed = nullptr;
  ReadyDigest digest;
  std::optional<internal::ReadContent> content;
};

// The entry that tells whether a file changed: what a run that ended early placed since the base
// (the store holds that copy now), else its base entry.
inline const BaseEntry* known_entry(const ReadAhead& ahead) {
  return ahead.placed != nullptr ? ahead.placed : ahead.base;
}

// The name a source file takes in the store and the catalogue when its own cannot serve as it is
// (not UTF-8, a backslash), or nothing when no name can.
std::optional<std::string> catalogue_name(const SourceFile& file);

// The base entry of a file's catalogue name, or nothing (always for a full run).
const BaseEntry* base_of(const BackupRequest& request, std::string_view name);

// The base entry, when the file may still match it: same size, a digest to compare with.
const BaseEntry* comparable(const BaseEntry* base, const SourceFile& file);

// Whether a file that may match its base entry must be read again to tell: when its modification
// time, its change time or its inode moved (a rewrite that puts the old modification time back
// still moves the change time), when the base did not record them, or when every file is read
// again.
bool needs_digest(const BackupRequest& request, const BaseEntry& base, const SourceFile& file);

// Regular files of the store, temporary ones and the version area left aside.
uint64_t count_stored_files(const std::filesystem::path& store);

// What the mirror pass found to delete, in the store's walk order.
struct Sweep {
  std::vector<std::string> doomed;     // stored by the job, not seen by this run
  std::vector<std::string> temporary;  // unfinished copies, removed without being counted
  std::vector<std::pair<size_t, std::string>> folders;  // depth, relative path
  uint64_t left = 0;                                    // never stored by the job

  std::vector<std::pair<const std::string*, bool>> doomed_with_temporaries() const {
    std::vector<std::pair<const std::string*, bool>> all;
    all.reserve(doomed.size() + temporary.size());
    for (const std::string& path : temporary) {
      all.emplace_back(&path, true);
    }
    for (const std::string& path : doomed) {
      all.emplace_back(&path, false);
    }
    return all;
  }
};

class BackupRun {
 public:
  // source: the source folder, resolved.
  BackupRun(const BackupRequest& request, const std::filesystem::path& source, RootFolder store,
            const std::atomic<bool>& cancel, RunProgress& progress, FailureLog& failures, Env& env)
      : request_(request),
        source_watch_(source),
        store_watch_(store.path(), store.fd()),
        store_(std::move(store)),
        granularity_(store_.time_granularity()),
        retime_after_rename_(store_.renames_reset_times()),
        cancel_(cancel),
        progress_(progress),
        failures_(failures),
        env_(env),
        rules_(name_rules(store_.fd())),
        versions_(store_.fd()) {
    if (request_.catalog_refers_to_base) {
      catalog_.refer_to(request_.base);
    }
    catalog_.reserve(request_.base.size(), request_.base.path_bytes());
  }

  // ahead: what the walking thread found and read of the file.
  tl::expected<void, EngineError> back_up(const SourceFile& file, ReadAhead ahead);

  // Once the walk is over: the copies still waiting for their read-back are read and placed.
  tl::expected<void, EngineError> settle();

  // Deletes from the store what the base catalogue lists and this run did not see, then the
  // folders left empty, deepest first. Stored copies of entries that exist in the source but could
  // not be read are kept: a source that fails to read must never cost the user their last good
  // copy. Files that no catalogue of the job lists were never stored by it (a user's folder on the
  // disk, another program's files) and stay; so does whatever another mount holds.
  tl::expected<void, EngineError> mirror_pass(const WalkSummary& summary);

  // Removes, deepest first, the folders that this pass emptied: those on the way to a file it
  // deleted. An empty folder the job never filled (a disk's lost+found) stays.
  void remove_emptied_folders(Sweep& sweep);

  // Removes the temporary files that a run killed in the middle of a copy left in the store,
  // without counting them. A mirror run's pass does this on its way.
  tl::expected<void, EngineError> remove_leftovers();

  // The store's stored files, for the empty-source guard of a mirror run without a base.
  uint64_t stored_files() const { return count_stored_files(store_.path()); }

  // What was written is on the medium before the run may count as a success. The folders this
  // run made take their source folder's permission bits first; the owner keeps every right on
  // them, or the next run could not write into a read-only folder's copy.
  tl::expected<void, EngineError> flush(const std::filesystem::path& source);

  // The whole of what the walk found, once it is over: a total that grew with the walk would
  // show a run nearly done while most of the source is still to come.
  void publish_total(uint64_t bytes);

  BackupOutcome finish() &&;

  // What the run placed and verified, or found current, until it ended early: sorted, and
  // referring to the base as the outcome's catalogue would.
  Catalog placed() &&;

  // When the source's disk or share is gone, the error that ends the run, naming subject (a path
  // the walk could not read). Safe from the walking thread.
  std::optional<EngineError> source_gone(const std::filesystem::path& subject) const;

  const RunCounters& counters() const { return counters_; }
  uint64_t files_left() const { return files_left_; }
  void set_files_filtered(uint64_t count) { counters_.files_filtered = count; }

 private:
  tl::expected<void, EngineError> step(const SourceFile& file, ReadAhead ahead);

  tl::expected<void, EngineError> decide(const SourceFile& file, const std::string& name,
                                         ReadAhead ahead);

  // Copies the file into the store, hashing it on the way: the catalogue gets the digest, size
  // and time of the bytes actually stored, even when the file changed since it was listed.
  tl::expected<void, EngineError> copy(const SourceFile& file, const std::string& name,
                                       const BaseEntry* base, Instant modified,
                                       std::optional<internal::ReadContent> content);

  // Reads back the copies waiting for it, together, and puts in place those that are intact. A
  // copy that is not leaves the stored one as it was, with a failure line.
  tl::expected<void, EngineError> read_back();

  // A complete copy goes in place over the stored one and into the catalogue.
  // The content it replaces goes into the version area first when a kept point lists it; a folder
  // standing at its name is displaced.
  tl::expected<void, EngineError> place(internal::StagedCopy staged, const SourceFile& file,
                                        const std::string& name, const BaseEntry* base,
                                        Instant modified);

  // Renames the copy into place. A folder of the store standing at its name (the source's folder
  // became a file) goes first, its stored copies displaced; a mirror run leaves that to its pass
  // (EISDIR).
  tl::expected<void, FileError> commit(internal::StagedCopy& staged, const std::string& name);

  // The newest kept point, which tells what the store holds at the paths it lists: the base, or
  // the point the caller gave.
  const BaseCatalog& newest_point() const {
    return request_.base_is_newest ? request_.base : request_.held;
  }

  // What the store holds at name, as a run that ended early since the newest kept point placed it,
  // or else as the newest kept point that lists it recorded it.
  std::optional<BaseEntry> held_at(const std::string& name);

  // The same for a copy about to go in place (name is leaf in folder): older points are asked
  // only when a file is there.
  std::optional<BaseEntry> held_at(int folder, const std::string& leaf, const std::string& name);

  // Whether the file leaf of folder holds the content held recorded: its size and time say so,
  // or else its digest. (A run killed after replacing it leaves another content there.)
  bool holds_content(int folder, const std::string& leaf, const BaseEntry& held);

  // Keeps the content about to be replaced in the version area, unless it is there already or
  // the file no longer holds it.
  std::error_code keep_replaced(int folder, const std::string& leaf, const BaseEntry& held,
                                bool& moved);

  // A stored copy that must leave its place: into the version area when versions are kept and a
  // kept point lists its content, removed otherwise.
  std::error_code retire(internal::RootFolder& root, const std::string& relative);

  // A mirror run copies the files whose place a stored file or folder of another kind holds after
  // its pass, which removes that one (or stops first, when it would remove too much): counted and
  // guarded with every other deletion.
  bool defers_displacing() const { return request_.type == BackupType::mirror && !swept_; }

  tl::expected<void, EngineError> copy_deferred();

  // A second view of the store, for displacing while a copy holds a folder of store_ open.
  internal::RootFolder& aside();

  void count_displaced();

  // The regular files of the store on the way to folder `parent` (the source's file became a
  // folder) leave their place.
  std::error_code displace_files_on_way(std::string_view parent);

  // The stored copies below folder `name` (the source's folder became a file) leave their place,
  // then the folder goes.
  std::error_code displace_tree(const std::string& name);

  // A permission change alone: the stored copy (of stored_mode) takes the source's bits, nothing
  // is copied.
  void follow_permissions(const std::string& name, mode_t stored_mode, const FileMeta& meta);

  tl::expected<void, EngineError> copy_failed(const SourceFile& file, const std::string& name,
                                              const FileError& error);

  // The file could not be read: it was not backed up, and its stored copy stays. When the source's
  // disk or share is gone (its error says so, or an input/output error meets a medium that no
  // longer answers), the run ends instead.
  tl::expected<void, EngineError> source_failed(const SourceFile& file, const FileError& error);

  // The error that ends the run when writing to the store at path met error (one that
  // is_destination_failure() accepts): an input/output error on a store that no longer answers
  // is told as a disconnection.
  tl::unexpected<EngineError> destination_failed(const std::filesystem::path& path,
                                                 std::error_code error) const;

  // The file's name in the store and the catalogue, one and the same, or nothing (with a failure
  // line) when the name cannot be one or another source entry already holds it, or when the file
  // is larger than the store's file system can hold. Names that are
  // not valid UTF-8 or hold a backslash are stored under their catalogue form, so that what is
  // catalogued can be found again; two entries must then not meet under one name, nor a file
  // under the name of a folder of the store. name is catalogue_name(file).
  std::optional<std::string> claim(const SourceFile& file, std::optional<std::string> name);

  // Whether a file of this run already holds name. Source entries have distinct paths, so a name
  // kept as it is can only meet a rewritten one; a rewritten name (or a folder of one) is looked
  // up among all the others, through the hash filter first. Most trees have no rewritten name:
  // the filter is only built when the first one comes.
  bool is_claimed(const std::string& name, bool kept_as_is);

  bool holds_exactly(std::string_view name) const;

  static uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Records the folders that name needs; false when one of them is already a file of this run.
  bool claim_folders_of(const std::string& name, bool kept_as_is);

  // A stored copy is the current one only when it is a regular file (never a link) of the
  // source's size and modification time, to the precision the store's file system keeps: an
  // older copy of the same size (another disk at the same mount point, an older backup in the
  // folder) is copied over. Answers its mode when it is current.
  std::optional<mode_t> current_copy(const std::string& name, uint64_t size, Instant modified);

  // Whether what the store holds at name is this content, as far as the earlier runs tell. What a
  // run that ended early placed there tells it first; then the base, when it is the newest point;
  // otherwise (a differential's base is older) the newest point that lists the path does: a
  // content that came back to what the base lists may meet another one of the same size and time
  // in the store.
  bool store_holds(const std::string& name, const Digest& digest);

  // One entry of the store during the mirror pass: files to delete are noted, folders remembered
  // for the removal of empty ones. Store entries are compared by their exact names: a copy stored
  // under a raw name that the catalogue cannot hold is not one of this run's.
  Visit survey(const TreeEntry& entry, Sweep& sweep);

  // A mirror whose source lost most of what it held (a folder renamed away, another disk at the
  // source's mount point) stops before deleting, until the user confirms that very count.
  tl::expected<void, EngineError> allow_deletions(uint64_t count) const;

  tl::expected<void, EngineError> remove_swept(const std::string& relative, bool temporary);

  // A stored file of this run: catalogued, or claimed by a source file that could not be copied.
  // A store that folds case may show the name in another case than the one it was written with.
  bool is_kept(const std::string& relative) const;

  // On a store that folds case, the name of this run's file that name would land on, if another;
  // otherwise name is recorded and nothing is answered. The first of two twins is stored.
  std::optional<std::string> claim_folded(const std::string& name);

  // ASCII letters only: what FAT and its kin fold beyond them depends on the disk's code page.
  static std::string fold_case(std::string_view name);

  // Whether every part of a catalogue path is a name that FAT, exFAT and NTFS can hold.
  static bool holds_on_windows(std::string_view name);

  // Removed from its folder's descriptor, so a link planted above it cannot redirect it.
  std::error_code remove_file(const std::string& relative);

  void remove_empty_folder(const std::string& relative);

  const BackupRequest& request_;
  const MediumWatch source_watch_;
  const MediumWatch store_watch_;
  RootFolder store_;
  const std::optional<std::chrono::nanoseconds> granularity_;
  const bool retime_after_rename_;
  const std::atomic<bool>& cancel_;
  RunProgress& progress_;
  FailureLog& failures_;
  Env& env_;
  RunCounters counters_;
  Catalog catalog_;
  // Hashes of the catalogue paths of every file of this run, claimed before it is read; the
  // rewritten ones in full; the claimed ones that did not make it into the catalogue.
  std::optional<internal::HashFilter> claimed_;
  std::unordered_set<std::string> rewritten_;
  std::vector<std::string> uncatalogued_;
  // Copies written but not yet read back, in place or catalogued: with verification, copies are
  // read back a batch at a time, so that a run of small files pays one flush per batch.
  struct Unverified {
    internal::StagedCopy staged;
    SourceFile file;
    std::string name;
    const BaseEntry* base;
    Instant modified;
  };
  static constexpr size_t kReadBackFiles = 128;
  static constexpr uint64_t kReadBackBytes = uint64_t{64} << 20;
  std::vector<Unverified> unverified_;
  uint64_t unverified_bytes_ = 0;
  // The folders that this run's catalogue paths need, and the last one recorded.
  std::unordered_set<std::string> folders_;
  std::string last_parent_;
  // Entries that exist in the source but could not be read during this run.
  std::unordered_set<std::string> unreadable_;
  uint64_t files_left_ = 0;
  // How the store's file system takes names, and (when it folds case) the names of this run's
  // files folded, each with the name that claimed it.
  const NameRules rules_;
  std::unordered_map<std::string, std::string> folded_;
  // The contents this run replaces or removes, while a kept point lists them.
  VersionArea versions_;
  std::optional<internal::RootFolder> aside_;
  uint64_t overwritten_ = 0;
  uint64_t displaced_ = 0;
  struct Deferred {
    SourceFile file;
    std::string name;
    const BaseEntry* base;
    Instant modified;
  };
  std::vector<Deferred> deferred_;  // a mirror's copies that wait for its pass
  bool swept_ = false;
};

// Walks the source on a thread of its own while this thread examines and writes the store: on two
// cores the source's listing and metadata are read while the previous files are compared and
// copied. Every other file that must be read again to be compared is read there, and so is every
// small file that will be copied, whole, with its digest: this thread then only writes it. Files
// and failure lines reach the run in the walk's order, so the run does and logs exactly what a
// walk on one thread would. A failure of the walk that comes from the source's disk or share
// going away ends the walk with that error instead of a line (BackupRun::source_gone()).
tl::expected<WalkSummary, EngineError> walk_ahead(const CheckedPaths& paths,
                                                  const BackupRequest& request,
                                                  const CompiledFilter& filter,
                                                  const std::atomic<bool>& cancel,
                                                  FailureLog& failures, BackupRun& run, Env& env);

}  // namespace kesto::internal
