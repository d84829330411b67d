#include "core/backup.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/beneath_internal.h"
#include "core/copy_internal.h"
#include "core/fs_internal.h"
#include "core/hash_set_internal.h"
#include "core/scan.h"
#include "core/scan_internal.h"
#include "core/text_internal.h"
#include "core/versions.h"
#include "core/walk_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using internal::InTheWay;
using internal::RootFolder;
using internal::TreeEntry;
using internal::Visit;

constexpr std::string_view kMismatchText = "la copie relue ne correspond pas à la source";
constexpr std::string_view kRefusedNameText =
    "son nom ne peut pas servir de chemin dans la sauvegarde";
constexpr std::string_view kOtherVolumeText =
    "un autre volume est monté dans la destination : rien n'y est supprimé";
constexpr std::string_view kCaseTwinText =
    "le support de sauvegarde ne distingue pas les majuscules des minuscules, et {} y est déjà "
    "sauvegardé sous ce nom";
constexpr std::string_view kUnholdableNameText =
    "le support de sauvegarde ne peut pas porter ce nom (caractère \" * : < > ? \\ | interdit, ou "
    "point ou espace final)";
constexpr std::string_view kNameTakenText =
    "un autre élément de la source est déjà sauvegardé sous le nom {}";
constexpr std::string_view kReservedNameText =
    "ce nom est réservé aux versions conservées de la sauvegarde";
constexpr std::string_view kNotKeptText =
    "la version précédente n'a pas pu être conservée : la copie sauvegardée n'est pas remplacée";

tl::unexpected<EngineError> cancelled() {
  return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
}

size_t depth_of(std::string_view relative) {
  return static_cast<size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// The version area at the store's root, which no walk of the user's files enters.
bool is_version_area(const TreeEntry& entry) {
  return entry.type == TreeEntry::Type::folder && entry.relative.native() == kVersionFolder;
}

// Regular files of the store, temporary ones and the version area left aside.
uint64_t count_stored_files(const fs::path& store) {
  uint64_t count = 0;
  internal::walk_tree(store, {.follow_links = false, .one_file_system = true},
                      [&](const TreeEntry& entry) {
                        if (is_version_area(entry)) {
                          return Visit::skip;
                        }
                        if (entry.type == TreeEntry::Type::file &&
                            !entry.relative.native().ends_with(kPartSuffix)) {
                          ++count;
                        }
                        return Visit::go_on;
                      });
  return count;
}

// A digest of a source file read ahead of the run's decision, on another thread.
using ReadyDigest = std::optional<tl::expected<std::string, FileError>>;

// What the walking thread found of a file ahead of the run's thread: its catalogue name (nothing
// when no name can serve) and base entry; its digest, for a file that may be unchanged; or its
// whole content, for a small file that will be copied.
struct ReadAhead {
  std::optional<std::string> name;
  const BaseEntry* base = nullptr;
  ReadyDigest digest;
  std::optional<internal::ReadContent> content;
};

// The name a source file takes in the store and the catalogue when its own cannot serve as it is
// (not UTF-8, a backslash), or nothing when no name can.
std::optional<std::string> catalogue_name(const SourceFile& file) {
  if (file.slash_path == file.relative.native()) {
    return file.slash_path;
  }
  return internal::normal_catalog_path(file.slash_path);
}

// The base entry of a file's catalogue name, or nothing (always for a full run).
const BaseEntry* base_of(const BackupRequest& request, std::string_view name) {
  if (request.type == BackupType::full || request.base.empty()) {
    return nullptr;
  }
  return request.base.find(name);
}

// The base entry, when the file may still match it: same size, a digest to compare with.
const BaseEntry* comparable(const BaseEntry* base, const SourceFile& file) {
  return base != nullptr && base->file_size == file.size && !base->hash_blake3.empty() ? base
                                                                                       : nullptr;
}

// Whether a file that may match its base entry must be read again to tell: when its modification
// time, its change time or its inode moved (a rewrite that puts the old modification time back
// still moves the change time), when the base did not record them, or when every file is read
// again.
bool needs_digest(const BackupRequest& request, const BaseEntry& base, const SourceFile& file) {
  return request.always_rehash ||
         !mtime_equal(base.modified_at, file.modified_at.value_or(now_utc())) ||
         !base.meta.known() || base.meta.changed_ns != file.meta.changed_ns ||
         base.meta.inode != file.meta.inode;
}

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
  BackupRun(const BackupRequest& request, RootFolder store, const std::atomic<bool>& cancel,
            RunProgress& progress, FailureLog& failures, Env& env)
      : request_(request),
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
  tl::expected<void, EngineError> back_up(const SourceFile& file, ReadAhead ahead) {
    auto result = step(file, std::move(ahead));
    if (result && (unverified_.size() >= kReadBackFiles || unverified_bytes_ >= kReadBackBytes)) {
      result = read_back();
    }
    progress_.store(counters_);
    return result;
  }

  // Once the walk is over: the copies still waiting for their read-back are read and placed.
  tl::expected<void, EngineError> settle() {
    auto result = read_back();
    progress_.store(counters_);
    return result;
  }

  // Deletes from the store what the base catalogue lists and this run did not see, then the
  // folders left empty, deepest first. Stored copies of entries that exist in the source but could
  // not be read are kept: a source that fails to read must never cost the user their last good
  // copy. Files that no catalogue of the job lists were never stored by it (a user's folder on the
  // disk, another program's files) and stay; so does whatever another mount holds.
  tl::expected<void, EngineError> mirror_pass(const WalkSummary& summary) {
    unreadable_.insert(summary.unreadable.begin(), summary.unreadable.end());
    if (unreadable_.contains("")) {
      return {};
    }
    catalog_.sort();
    std::sort(uncatalogued_.begin(), uncatalogued_.end());
    Sweep sweep;
    std::optional<EngineError> error;
    internal::walk_tree(store_.path(), {.follow_links = false, .one_file_system = true},
                        [&](const TreeEntry& entry) {
                          if (cancel_.load()) {
                            error = EngineError::Cancelled{};
                            return Visit::stop;
                          }
                          return survey(entry, sweep);
                        });
    if (error) {
      return tl::make_unexpected(std::move(*error));
    }
    if (auto allowed = allow_deletions(sweep.doomed.size() + displaced_); !allowed) {
      return allowed;
    }
    files_left_ = sweep.left;
    for (const auto& [relative, temporary] : sweep.doomed_with_temporaries()) {
      if (cancel_.load()) {
        return cancelled();
      }
      if (auto removed = remove_swept(*relative, temporary); !removed) {
        return removed;
      }
    }
    remove_emptied_folders(sweep);
    store_.forget();
    swept_ = true;
    if (auto copied = copy_deferred(); !copied) {
      return copied;
    }
    progress_.store(counters_);
    return {};
  }

  // Removes, deepest first, the folders that this pass emptied: those on the way to a file it
  // deleted. An empty folder the job never filled (a disk's lost+found) stays.
  void remove_emptied_folders(Sweep& sweep) {
    std::unordered_set<std::string_view> emptied;
    for (const auto& [relative, temporary] : sweep.doomed_with_temporaries()) {
      for (std::string_view folder = internal::split_parent(*relative).first; !folder.empty();
           folder = internal::split_parent(folder).first) {
        if (!emptied.insert(folder).second) {
          break;
        }
      }
    }
    std::stable_sort(sweep.folders.begin(), sweep.folders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& folder : sweep.folders) {
      if (emptied.contains(folder.second)) {
        remove_empty_folder(folder.second);
      }
    }
  }

  // Removes the temporary files that a run killed in the middle of a copy left in the store,
  // without counting them. A mirror run's pass does this on its way.
  tl::expected<void, EngineError> remove_leftovers() {
    std::optional<EngineError> error;
    internal::walk_tree(store_.path(), {.follow_links = false, .one_file_system = true},
                        [&](const TreeEntry& entry) {
                          if (is_version_area(entry)) {
                            return Visit::skip;
                          }
                          if (entry.type != TreeEntry::Type::file ||
                              !entry.relative.native().ends_with(kPartSuffix)) {
                            return Visit::go_on;
                          }
                          if (const std::error_code failed = remove_file(entry.relative.native())) {
                            if (internal::is_destination_failure(failed)) {
                              error = EngineError::Io{entry.path, failed};
                              return Visit::stop;
                            }
                            failures_.record(entry.path.native(),
                                             internal::write_error_text(failed));
                          }
                          return Visit::go_on;
                        });
    store_.forget();
    if (error) {
      return tl::make_unexpected(std::move(*error));
    }
    return {};
  }

  // The store's stored files, for the empty-source guard of a mirror run without a base.
  uint64_t stored_files() const { return count_stored_files(store_.path()); }

  // What was written is on the medium before the run may count as a success. The folders this
  // run made take their source folder's permission bits first; the owner keeps every right on
  // them, or the next run could not write into a read-only folder's copy.
  tl::expected<void, EngineError> flush(const fs::path& source) {
    store_.copy_folder_modes(source, S_IRWXU);
    if (const std::error_code error = store_.sync()) {
      return tl::make_unexpected(EngineError{EngineError::Io{store_.path(), error}});
    }
    return {};
  }

  // The whole of what the walk found, once it is over: a total that grew with the walk would
  // show a run nearly done while most of the source is still to come.
  void publish_total(uint64_t bytes) { progress_.bytes_total.store(bytes); }

  BackupOutcome finish() && {
    progress_.bytes_total.store(counters_.bytes_total);
    catalog_.sort();
    BackupOutcome outcome{counters_, std::move(catalog_), now_utc(), std::nullopt, std::nullopt, 0};
    outcome.files_overwritten = overwritten_;
    outcome.files_displaced = displaced_;
    return outcome;
  }

  const RunCounters& counters() const { return counters_; }
  uint64_t files_left() const { return files_left_; }
  void set_files_filtered(uint64_t count) { counters_.files_filtered = count; }

 private:
  tl::expected<void, EngineError> step(const SourceFile& file, ReadAhead ahead) {
    auto name = claim(file, std::move(ahead.name));
    if (!name) {
      return {};
    }
    const size_t catalogued = catalog_.size() + unverified_.size();
    auto result = decide(file, *name, std::move(ahead));
    if (catalog_.size() + unverified_.size() == catalogued) {
      uncatalogued_.push_back(std::move(*name));
    }
    return result;
  }

  tl::expected<void, EngineError> decide(const SourceFile& file, const std::string& name,
                                         ReadAhead ahead) {
    counters_.files_scanned += 1;
    counters_.bytes_total += file.size;
    const BaseEntry* base = ahead.base;
    const Instant modified = file.modified_at.value_or(now_utc());
    if (const BaseEntry* same = comparable(base, file)) {
      // Possibly unchanged: its digest decides, read again only when its time moved.
      Digest digest = same->hash_blake3;
      if (needs_digest(request_, *same, file)) {
        auto computed =
            ahead.digest ? std::move(*ahead.digest) : digest_file(file.path, cancel_, env_);
        if (!computed) {
          return source_failed(file, computed.error());
        }
        digest = Digest(*computed);
      }
      if (digest == same->hash_blake3 && is_intact(name, file.size, modified) &&
          store_holds(name, digest)) {
        counters_.files_skipped += 1;
        follow_permissions(name, file.meta);
        catalog_.add_unchanged(request_.base.index_of(*same), name, file.size, modified, digest,
                               same->version, file.meta);
        return {};
      }
    }
    return copy(file, name, base, modified, std::move(ahead.content));
  }

  // Copies the file into the store, hashing it on the way: the catalogue gets the digest, size
  // and time of the bytes actually stored, even when the file changed since it was listed.
  tl::expected<void, EngineError> copy(const SourceFile& file, const std::string& name,
                                       const BaseEntry* base, Instant modified,
                                       std::optional<internal::ReadContent> content) {
    const auto [parent, leaf] = internal::split_parent(name);
    auto folder = store_.folder(parent, /*create=*/true);
    if (!folder && folder.error().value() == ENOTDIR) {
      // A file of the store stands where the source now has a folder.
      if (defers_displacing()) {
        deferred_.push_back({file, name, base, modified});
        return {};
      }
      if (const std::error_code error = displace_files_on_way(parent)) {
        return copy_failed(file, name, FileError{FileError::Kind::io, error, true});
      }
      folder = store_.folder(parent, /*create=*/true);
    }
    if (!folder) {
      return copy_failed(file, name, FileError{FileError::Kind::io, folder.error(), true});
    }
    const bool verify = request_.verify_after_write;
    internal::StageOptions options{.part_tag = {}, .read_back_later = verify};
    options.retime_after_rename = retime_after_rename_;
    auto staged = content ? internal::stage_content(std::move(*content), *folder, std::string(leaf),
                                                    verify, cancel_, env_, options)
                          : internal::stage_copy(file.path, *folder, std::string(leaf), verify,
                                                 cancel_, env_, options);
    if (!staged) {
      return copy_failed(file, name, staged.error());
    }
    if (verify) {
      unverified_bytes_ += staged->bytes();
      unverified_.push_back(Unverified{std::move(*staged), file, name, base, modified});
      return {};
    }
    return place(std::move(*staged), file, name, base, modified);
  }

  // Reads back the copies waiting for it, together, and puts in place those that are intact. A
  // copy that is not leaves the stored one as it was, with a failure line.
  tl::expected<void, EngineError> read_back() {
    if (unverified_.empty()) {
      return {};
    }
    std::vector<Unverified> batch = std::exchange(unverified_, {});
    unverified_bytes_ = 0;
    std::vector<internal::StagedCopy*> copies;
    copies.reserve(batch.size());
    for (Unverified& entry : batch) {
      copies.push_back(&entry.staged);
    }
    const auto results = internal::read_back_together(copies, cancel_, env_);
    for (size_t i = 0; i < batch.size(); ++i) {
      Unverified& entry = batch[i];
      const size_t catalogued = catalog_.size();
      auto done = results[i] ? copy_failed(entry.file, entry.name, *results[i])
                             : place(std::move(entry.staged), entry.file, entry.name, entry.base,
                                     entry.modified);
      if (!done) {
        return done;
      }
      if (catalog_.size() == catalogued) {
        uncatalogued_.push_back(std::move(entry.name));
      }
    }
    return {};
  }

  // A complete copy goes in place over the stored one and into the catalogue.
  // The content it replaces goes into the version area first when a kept point lists it; a folder
  // standing at its name is displaced.
  tl::expected<void, EngineError> place(internal::StagedCopy staged, const SourceFile& file,
                                        const std::string& name, const BaseEntry* base,
                                        Instant modified) {
    const Digest digest(staged.digest());
    const std::optional<BaseEntry> held = held_at(staged.folder(), staged.name(), name);
    const bool replaces = held && !held->hash_blake3.empty() && held->hash_blake3 != digest;
    bool moved = false;
    if (replaces && request_.keep_versions) {
      if (const std::error_code error =
              keep_replaced(staged.folder(), staged.name(), *held, moved)) {
        failures_.record(
            (store_.path() / name).native(),
            std::string(kNotKeptText) + " (" + internal::write_error_text(error) + ")");
        if (internal::is_destination_failure(error)) {
          return tl::make_unexpected(EngineError{EngineError::Io{store_.path() / name, error}});
        }
        return {};
      }
    }
    if (auto done = commit(staged, name); !done) {
      if (moved) {
        versions_.put_back(staged.folder(), staged.name(), held->hash_blake3);
      }
      if (done.error().error.value() == EISDIR && defers_displacing()) {
        deferred_.push_back({file, name, base, modified});
        return {};
      }
      return copy_failed(file, name, done.error());
    }
    if (replaces) {
      overwritten_ += 1;
    }
    counters_.files_copied += 1;
    counters_.bytes_copied += staged.bytes();
    int64_t version = 1;
    if (base != nullptr) {
      version = digest == base->hash_blake3 ? base->version : base->version + 1;
    }
    const Instant copied_time =
        internal::modification_time(staged.source_stat()).value_or(modified);
    catalog_.add(name, staged.bytes(), copied_time, digest, version,
                 file_meta_of(staged.source_stat()));
    return {};
  }

  // Renames the copy into place. A folder of the store standing at its name (the source's folder
  // became a file) goes first, its stored copies displaced; a mirror run leaves that to its pass
  // (EISDIR).
  tl::expected<void, FileError> commit(internal::StagedCopy& staged, const std::string& name) {
    auto done = staged.commit(/*replace_folder=*/false);
    if (done || done.error().error.value() != EISDIR || defers_displacing()) {
      return done;
    }
    if (const std::error_code error = displace_tree(name)) {
      return tl::make_unexpected(FileError{FileError::Kind::io, error, true});
    }
    return staged.commit(/*replace_folder=*/true);
  }

  // What the store holds at name (in folder, as leaf), as the newest kept point that lists it
  // recorded it. Older points are asked only when a file is there.
  std::optional<BaseEntry> held_at(int folder, const std::string& leaf, const std::string& name) {
    const BaseCatalog& newest = request_.base_is_newest ? request_.base : request_.held;
    if (const BaseEntry* entry = newest.find(name)) {
      return *entry;
    }
    struct stat st {};
    if (!request_.older_held || ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return request_.older_held(name);
  }

  std::optional<BaseEntry> held_at(const std::string& name) {
    const BaseCatalog& newest = request_.base_is_newest ? request_.base : request_.held;
    if (const BaseEntry* entry = newest.find(name)) {
      return *entry;
    }
    return request_.older_held ? request_.older_held(name) : std::nullopt;
  }

  // Whether the file leaf of folder holds the content held recorded: its size and time say so,
  // or else its digest. (A run killed after replacing it leaves another content there.)
  bool holds_content(int folder, const std::string& leaf, const BaseEntry& held) {
    struct stat st {};
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    const auto stored_time = internal::modification_time(st);
    if (static_cast<uint64_t>(st.st_size) == held.file_size && stored_time &&
        internal::stored_time_matches(*stored_time, held.modified_at, granularity_)) {
      return true;
    }
    const internal::Fd in(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
      return false;
    }
    const auto digest = internal::hash_descriptor(in.get(), cancel_, env_);
    return digest && Digest(*digest) == held.hash_blake3;
  }

  // Keeps the content about to be replaced in the version area, unless it is there already or
  // the file no longer holds it.
  std::error_code keep_replaced(int folder, const std::string& leaf, const BaseEntry& held,
                                bool& moved) {
    if (versions_.holds(held.hash_blake3) || !holds_content(folder, leaf, held)) {
      return {};
    }
    return versions_.keep(folder, leaf, held.hash_blake3, moved);
  }

  // A stored copy that must leave its place: into the version area when versions are kept and a
  // kept point lists its content, removed otherwise.
  std::error_code retire(internal::RootFolder& root, const std::string& relative) {
    const auto [parent, leaf_view] = internal::split_parent(relative);
    const std::string leaf(leaf_view);
    const auto folder = root.folder(parent, /*create=*/false);
    if (!folder) {
      return folder.error();
    }
    if (request_.keep_versions) {
      const auto held = held_at(relative);
      if (held && !held->hash_blake3.empty() &&
          (versions_.holds(held->hash_blake3) || holds_content(*folder, leaf, *held))) {
        return versions_.take(*folder, leaf, held->hash_blake3);
      }
    }
    return ::unlinkat(*folder, leaf.c_str(), 0) == 0 ? std::error_code{} : internal::last_error();
  }

  // A mirror run copies the files whose place a stored file or folder of another kind holds after
  // its pass, which removes that one (or stops first, when it would remove too much): counted and
  // guarded with every other deletion.
  bool defers_displacing() const { return request_.type == BackupType::mirror && !swept_; }

  tl::expected<void, EngineError> copy_deferred() {
    for (Deferred& waiting : std::exchange(deferred_, {})) {
      if (cancel_.load()) {
        return cancelled();
      }
      if (auto done = copy(waiting.file, waiting.name, waiting.base, waiting.modified, {}); !done) {
        return done;
      }
      progress_.store(counters_);
    }
    return read_back();
  }

  // A second view of the store, for displacing while a copy holds a folder of store_ open.
  internal::RootFolder& aside() {
    if (!aside_) {
      auto opened = internal::RootFolder::open(store_.path());
      if (!opened) {
        throw std::system_error(opened.error());
      }
      aside_.emplace(std::move(*opened));
    }
    return *aside_;
  }

  void count_displaced() {
    displaced_ += 1;
    if (request_.type == BackupType::mirror) {
      counters_.files_deleted += 1;
    }
  }

  // The regular files of the store on the way to folder `parent` (the source's file became a
  // folder) leave their place.
  std::error_code displace_files_on_way(std::string_view parent) {
    for (size_t end = parent.find('/');; end = parent.find('/', end + 1)) {
      const std::string prefix(parent.substr(0, end));
      const auto [above, leaf] = internal::split_parent(prefix);
      const auto folder = store_.folder(above, /*create=*/false);
      struct stat st {};
      if (!folder || ::fstatat(*folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};  // nothing more on the way: the folders are made from here
      }
      if (S_ISREG(st.st_mode)) {
        store_.forget();
        if (const std::error_code error = retire(aside(), prefix)) {
          return error;
        }
        aside().forget();
        count_displaced();
        return {};
      }
      if (!S_ISDIR(st.st_mode) || end == std::string_view::npos) {
        return {};
      }
    }
  }

  // The stored copies below folder `name` (the source's folder became a file) leave their place,
  // then the folder goes.
  std::error_code displace_tree(const std::string& name) {
    std::vector<std::string> files;
    internal::walk_tree(store_.path() / name, {.follow_links = false, .one_file_system = true},
                        [&](const TreeEntry& entry) {
                          if (entry.type == TreeEntry::Type::file) {
                            files.push_back(name + "/" + entry.relative.native());
                          }
                          return Visit::go_on;
                        });
    internal::RootFolder& root = aside();
    for (const std::string& relative : files) {
      const bool temporary = relative.ends_with(kPartSuffix);
      if (const std::error_code error = retire(root, relative)) {
        return error;
      }
      if (!temporary) {
        count_displaced();
      }
    }
    root.forget();
    return {};
  }

  // A permission change alone: the stored copy takes the source's bits, nothing is copied.
  void follow_permissions(const std::string& name, const FileMeta& meta) {
    if (!meta.known() || (last_stored_mode_ & 0777) == (meta.mode & 0777)) {
      return;
    }
    const auto [parent, leaf] = internal::split_parent(name);
    if (const auto folder = store_.folder(parent, /*create=*/false)) {
      ::fchmodat(*folder, std::string(leaf).c_str(), meta.mode & 0777, 0);
    }
  }

  tl::expected<void, EngineError> copy_failed(const SourceFile& file, const std::string& name,
                                              const FileError& error) {
    switch (error.kind) {
      case FileError::Kind::cancelled:
        return cancelled();
      case FileError::Kind::verification_mismatch:
        failures_.record((store_.path() / name).native(), kMismatchText);
        return {};
      case FileError::Kind::io:
        break;
    }
    if (!error.destination) {
      return source_failed(file, error);
    }
    if (internal::is_destination_failure(error.error)) {
      return tl::make_unexpected(EngineError{EngineError::Io{store_.path() / name, error.error}});
    }
    failures_.record(file.path.native(), internal::write_error_text(error.error));
    return {};
  }

  // The file could not be read: it was not backed up, and its stored copy stays.
  tl::expected<void, EngineError> source_failed(const SourceFile& file, const FileError& error) {
    if (error.kind == FileError::Kind::cancelled) {
      return cancelled();
    }
    failures_.record(file.path.native(), error.text());
    counters_.files_scanned -= 1;
    counters_.bytes_total -= file.size;
    return {};
  }

  // The file's name in the store and the catalogue, one and the same, or nothing (with a failure
  // line) when the name cannot be one or another source entry already holds it. Names that are
  // not valid UTF-8 or hold a backslash are stored under their catalogue form, so that what is
  // catalogued can be found again; two entries must then not meet under one name, nor a file
  // under the name of a folder of the store. name is catalogue_name(file).
  std::optional<std::string> claim(const SourceFile& file, std::optional<std::string> name) {
    const bool kept_as_is = file.slash_path == file.relative.native();
    if (!name) {
      failures_.record(file.path.native(), kRefusedNameText);
      return std::nullopt;
    }
    if (in_version_area(*name)) {
      failures_.record(file.path.native(), kReservedNameText);
      return std::nullopt;
    }
    if (rules_.windows_names && !holds_on_windows(*name)) {
      failures_.record(file.path.native(), kUnholdableNameText);
      return std::nullopt;
    }
    if (is_claimed(*name, kept_as_is) || folders_.contains(*name) ||
        !claim_folders_of(*name, kept_as_is)) {
      failures_.record(file.path.native(), internal::fill(kNameTakenText, {*name}));
      return std::nullopt;
    }
    if (auto twin = claim_folded(*name)) {
      failures_.record(file.path.native(), internal::fill(kCaseTwinText, {*twin}));
      return std::nullopt;
    }
    if (claimed_) {
      claimed_->insert(hash_of(*name));
    }
    if (!kept_as_is) {
      rewritten_.insert(*name);
    }
    return name;
  }

  // Whether a file of this run already holds name. Source entries have distinct paths, so a name
  // kept as it is can only meet a rewritten one; a rewritten name (or a folder of one) is looked
  // up among all the others, through the hash filter first. Most trees have no rewritten name:
  // the filter is only built when the first one comes.
  bool is_claimed(const std::string& name, bool kept_as_is) {
    if (rewritten_.contains(name)) {
      return true;
    }
    if (kept_as_is) {
      return false;
    }
    if (!claimed_) {
      claimed_.emplace();
      for (size_t i = 0; i < catalog_.size(); ++i) {
        claimed_->insert(hash_of(catalog_.row(i).file_path));
      }
      for (const std::string& held : uncatalogued_) {
        claimed_->insert(hash_of(held));
      }
      for (const Unverified& waiting : unverified_) {
        claimed_->insert(hash_of(waiting.name));
      }
    }
    return claimed_->contains(hash_of(name)) && holds_exactly(name);
  }

  bool holds_exactly(std::string_view name) const {
    for (size_t i = 0; i < catalog_.size(); ++i) {
      if (catalog_.row(i).file_path == name) {
        return true;
      }
    }
    return std::find(uncatalogued_.begin(), uncatalogued_.end(), name) != uncatalogued_.end() ||
           std::ranges::any_of(unverified_,
                               [&](const Unverified& waiting) { return waiting.name == name; });
  }

  static uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Records the folders that name needs; false when one of them is already a file of this run.
  bool claim_folders_of(const std::string& name, bool kept_as_is) {
    std::string_view parent = internal::split_parent(name).first;
    if (parent.empty() || parent == last_parent_) {
      return true;
    }
    std::vector<std::string_view> fresh;
    for (std::string_view folder = parent; !folder.empty();
         folder = internal::split_parent(folder).first) {
      const std::string key(folder);
      if (folders_.contains(key)) {
        break;
      }
      if (is_claimed(key, kept_as_is)) {
        return false;
      }
      fresh.push_back(folder);
    }
    for (const std::string_view folder : fresh) {
      folders_.emplace(folder);
    }
    last_parent_ = parent;
    return true;
  }

  // A stored copy is the current one only when it is a regular file (never a link) of the
  // source's size and modification time, to the precision the store's file system keeps: an
  // older copy of the same size (another disk at the same mount point, an older backup in the
  // folder) is copied over.
  bool is_intact(const std::string& name, uint64_t size, Instant modified) {
    const auto [parent, leaf] = internal::split_parent(name);
    const auto folder = store_.folder(parent, /*create=*/false);
    struct stat st {};
    if (!folder || ::fstatat(*folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    const auto stored_time = internal::modification_time(st);
    last_stored_mode_ = st.st_mode;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size && stored_time &&
           internal::stored_time_matches(*stored_time, modified, granularity_);
  }

  // Whether what the store holds at name is this content, as far as the restore points tell. The
  // base tells it when it is the newest point; otherwise (a differential's base is older) the
  // newest point that lists the path does: a content that came back to what the base lists may
  // meet another one of the same size and time in the store.
  bool store_holds(const std::string& name, const Digest& digest) {
    if (request_.base_is_newest) {
      return true;
    }
    if (const BaseEntry* newest = request_.held.find(name)) {
      return newest->hash_blake3 == digest;
    }
    if (!request_.older_held) {
      return request_.held.empty();  // no point tells: the caller gave none
    }
    const auto older = request_.older_held(name);
    return older && older->hash_blake3 == digest;
  }

  // One entry of the store during the mirror pass: files to delete are noted, folders remembered
  // for the removal of empty ones. Store entries are compared by their exact names: a copy stored
  // under a raw name that the catalogue cannot hold is not one of this run's.
  Visit survey(const TreeEntry& entry, Sweep& sweep) {
    if (entry.type == TreeEntry::Type::error) {
      failures_.record(entry.path.native(), entry.error.message());
      return Visit::go_on;
    }
    if (entry.other_volume) {
      failures_.record(entry.path.native(), kOtherVolumeText);
      return Visit::skip;
    }
    if (is_version_area(entry)) {
      return Visit::skip;
    }
    const std::string& relative = entry.relative.native();
    if (unreadable_.contains(relative)) {
      return Visit::skip;
    }
    if (entry.type == TreeEntry::Type::folder) {
      sweep.folders.emplace_back(depth_of(relative), relative);
    } else if (relative.ends_with(kPartSuffix)) {
      sweep.temporary.push_back(relative);
    } else if (is_kept(relative)) {
      return Visit::go_on;
    } else if (request_.base.find(relative) == nullptr &&
               !std::ranges::binary_search(request_.earlier_stored, relative)) {
      sweep.left += 1;
    } else {
      sweep.doomed.push_back(relative);
    }
    return Visit::go_on;
  }

  // A mirror whose source lost most of what it held (a folder renamed away, another disk at the
  // source's mount point) stops before deleting, until the user confirms that very count.
  tl::expected<void, EngineError> allow_deletions(uint64_t count) const {
    const uint64_t held = request_.base.size();
    if (count < kMassDeletion || count * 2 <= held || request_.confirmed_deletions == count) {
      return {};
    }
    return tl::make_unexpected(EngineError{EngineError::MassDeletion{count, held}});
  }

  tl::expected<void, EngineError> remove_swept(const std::string& relative, bool temporary) {
    if (const std::error_code failed =
            temporary ? remove_file(relative) : retire(store_, relative)) {
      const fs::path path = store_.path() / relative;
      if (internal::is_destination_failure(failed)) {
        return tl::make_unexpected(EngineError{EngineError::Io{path, failed}});
      }
      failures_.record(path.native(), internal::write_error_text(failed));
    } else if (!temporary) {
      counters_.files_deleted += 1;
      progress_.store(counters_);  // a canceled run still tells what it deleted
    }
    return {};
  }

  // A stored file of this run: catalogued, or claimed by a source file that could not be copied.
  // A store that folds case may show the name in another case than the one it was written with.
  bool is_kept(const std::string& relative) const {
    return catalog_.contains(relative) ||
           std::binary_search(uncatalogued_.begin(), uncatalogued_.end(), relative) ||
           (rules_.folds_case && folded_.contains(fold_case(relative)));
  }

  // On a store that folds case, the name of this run's file that name would land on, if another;
  // otherwise name is recorded and nothing is answered. The first of two twins is stored.
  std::optional<std::string> claim_folded(const std::string& name) {
    if (!rules_.folds_case) {
      return std::nullopt;
    }
    const auto [held, added] = folded_.emplace(fold_case(name), name);
    if (added || held->second == name) {
      return std::nullopt;
    }
    return held->second;
  }

  // ASCII letters only: what FAT and its kin fold beyond them depends on the disk's code page.
  static std::string fold_case(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return folded;
  }

  // Whether every part of a catalogue path is a name that FAT, exFAT and NTFS can hold.
  static bool holds_on_windows(std::string_view name) {
    constexpr std::string_view kForbidden = "\"*:<>?\\|";
    size_t start = 0;
    for (;;) {
      const size_t end = std::min(name.find('/', start), name.size());
      const std::string_view part = name.substr(start, end - start);
      if (part.empty() || part.back() == '.' || part.back() == ' ') {
        return false;
      }
      for (const char c : part) {
        if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
          return false;
        }
      }
      if (end == name.size()) {
        return true;
      }
      start = end + 1;
    }
  }

  // Removed from its folder's descriptor, so a link planted above it cannot redirect it.
  std::error_code remove_file(const std::string& relative) {
    const auto [parent, leaf] = internal::split_parent(relative);
    const auto folder = store_.folder(parent, /*create=*/false);
    if (!folder) {
      return folder.error();
    }
    return ::unlinkat(*folder, std::string(leaf).c_str(), 0) == 0 ? std::error_code{}
                                                                  : internal::last_error();
  }

  void remove_empty_folder(const std::string& relative) {
    const auto [parent, leaf] = internal::split_parent(relative);
    if (const auto folder = store_.folder(parent, /*create=*/false)) {
      ::unlinkat(*folder, std::string(leaf).c_str(), AT_REMOVEDIR);  // fails while not empty
    }
  }

  const BackupRequest& request_;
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
  mode_t last_stored_mode_ = 0;  // of the stored copy is_intact() looked at last
};

// What the walk found, in its order: an accepted file or a failure line.
struct Found {
  std::optional<SourceFile> file;
  std::string subject;
  std::string error;
  ReadAhead ahead;        // read on the walking thread
  uint64_t reserved = 0;  // bytes of content counted against the handoff's budget
};

// Batches of findings from the walking thread to the run's thread, at most kMaxBatches waiting.
class Handoff {
 public:
  static constexpr size_t kBatch = 256;
  static constexpr size_t kMaxBatches = 16;

  // False once the run's thread gave up: the walk should end.
  bool push(std::vector<Found> batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return batches_.size() < kMaxBatches || abandoned_; });
    if (abandoned_) {
      return false;
    }
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }

  // False when the walk is over and everything was taken.
  bool pop(std::vector<Found>& batch) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) {
      return false;
    }
    batch = std::move(batches_.front());
    batches_.pop_front();
    room_.notify_one();
    return true;
  }

  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_one();
  }

  // Room for bytes of file content read ahead, at most kContentBudget in flight: true when there
  // is room now. reserve() waits for it, and is false once the run's thread gave up; the walking
  // thread must have passed on what it holds before it waits.
  bool try_reserve(uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    return take_room(bytes);
  }

  bool reserve(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return content_bytes_ + bytes <= kContentBudget || abandoned_; });
    return !abandoned_ && take_room(bytes);
  }

  void release(uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    content_bytes_ -= bytes;
    room_.notify_one();
  }

 private:
  static constexpr uint64_t kContentBudget = uint64_t{8} << 20;

  bool take_room(uint64_t bytes) {
    if (content_bytes_ + bytes > kContentBudget) {
      return false;
    }
    content_bytes_ += bytes;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::vector<Found>> batches_;
  uint64_t content_bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Walks the source on a thread of its own while this thread examines and writes the store: on two
// cores the source's listing and metadata are read while the previous files are compared and
// copied. Every other file that must be read again to be compared is read there, and so is every
// small file that will be copied, whole, with its digest: this thread then only writes it. Files
// and failure lines reach the run in the walk's order, so the run does and logs exactly what a
// walk on one thread would.
tl::expected<WalkSummary, EngineError> walk_ahead(const CheckedPaths& paths,
                                                  const BackupRequest& request,
                                                  const CompiledFilter& filter,
                                                  const std::atomic<bool>& cancel,
                                                  FailureLog& failures, BackupRun& run, Env& env) {
  Handoff handoff;
  std::optional<tl::expected<WalkSummary, EngineError>> walked;
  std::exception_ptr thrown;
  uint64_t to_read = 0;
  uint64_t found_bytes = 0;
  std::thread walker([&] {
    std::vector<Found> batch;
    const auto pass_on = [&] {
      const bool taken = handoff.push(std::exchange(batch, {}));
      batch.reserve(Handoff::kBatch);
      return taken;
    };
    // False when the run's thread gave up while this one waited for room.
    const auto read_ahead = [&](const SourceFile& file, internal::FileAt at, Found& found) {
      found.ahead.name = catalogue_name(file);
      if (!found.ahead.name) {
        return true;
      }
      found.ahead.base = base_of(request, *found.ahead.name);
      if (const BaseEntry* base = comparable(found.ahead.base, file)) {
        if (needs_digest(request, *base, file) && ++to_read % 2 == 0) {
          found.ahead.digest = internal::digest_source(file.path.native(), at, cancel, env);
        }
        return true;
      }
      // Copied for sure: no base entry that it could match.
      if (file.size > internal::read_whole_limit()) {
        return true;
      }
      if (!handoff.try_reserve(file.size)) {
        if ((!batch.empty() && !pass_on()) || !handoff.reserve(file.size)) {
          return false;
        }
      }
      found.reserved = file.size;
      found.ahead.content = internal::read_whole(file.path.native(), at, cancel, env);
      return true;
    };
    try {
      walked = internal::walk_source(
          paths.source, paths.destination, filter, request.filter.follow_symlinks, cancel,
          [&](std::string_view subject, std::string_view error) {
            batch.push_back(Found{std::nullopt, std::string(subject), std::string(error), {}});
          },
          [&](SourceFile&& file, internal::FileAt at) -> tl::expected<void, EngineError> {
            found_bytes += file.size;
            Found found{std::move(file), {}, {}, {}};
            if (!read_ahead(*found.file, at, found)) {
              return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
            }
            batch.push_back(std::move(found));
            if (batch.size() >= Handoff::kBatch && !pass_on()) {
              return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
            }
            return {};
          });
      if (!batch.empty()) {
        pass_on();
      }
      if (*walked) {
        run.publish_total(found_bytes);
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    handoff.close();
  });
  std::optional<EngineError> stopped;
  std::vector<Found> batch;
  while (!stopped && handoff.pop(batch)) {
    for (Found& found : batch) {
      if (!found.file) {
        failures.record(found.subject, found.error);
        continue;
      }
      auto done = cancel.load() ? cancelled() : run.back_up(*found.file, std::move(found.ahead));
      if (found.reserved > 0) {
        handoff.release(found.reserved);
      }
      if (!done) {
        stopped = std::move(done.error());
        handoff.abandon();
        break;
      }
    }
  }
  walker.join();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  if (!stopped) {
    if (auto settled = run.settle(); !settled) {
      stopped = std::move(settled.error());
    }
  }
  if (stopped) {
    return tl::make_unexpected(std::move(*stopped));
  }
  return std::move(*walked);
}

using Volumes = std::pair<std::optional<VolumeId>, std::optional<VolumeId>>;

// The volumes under the two folders, when each is the one the job's last successful run found.
// A folder is on another volume when the disk that held it is unplugged: its bare mount point
// then sits on the disk above, and a run there would write to the system disk, or read an empty
// folder and let a mirror delete the real copy.
tl::expected<Volumes, EngineError> check_volumes(const BackupRequest& request,
                                                 const CheckedPaths& paths) {
  Volumes found{volume_of(paths.source), volume_of(paths.destination)};
  const auto differs = [](const std::optional<VolumeId>& expected,
                          const std::optional<VolumeId>& actual) {
    return expected && (!actual || !expected->same_volume(*actual));
  };
  if (differs(request.source_volume, found.first)) {
    return tl::make_unexpected(EngineError{EngineError::VolumeChanged{false, request.source}});
  }
  if (differs(request.destination_volume, found.second)) {
    return tl::make_unexpected(EngineError{EngineError::VolumeChanged{true, request.destination}});
  }
  return found;
}

// A source that yields no file where the job knew some: for a first mirror run without a base,
// the files already in the store count as known.
tl::expected<void, EngineError> guard_empty_source(const BackupRequest& request,
                                                   const BackupRun& run) {
  const uint64_t scanned = run.counters().files_scanned;
  if (scanned > 0) {
    return {};
  }
  uint64_t known = std::max<uint64_t>(request.base.size(), request.last_run_files);
  if (known == 0 && request.type == BackupType::mirror) {
    known = run.stored_files();
  }
  return empty_source_guard(scanned, known);
}

}  // namespace

void RunProgress::store(const RunCounters& counters) {
  files_scanned.store(counters.files_scanned);
  files_copied.store(counters.files_copied);
  files_skipped.store(counters.files_skipped);
  files_deleted.store(counters.files_deleted);
  bytes_copied.store(counters.bytes_copied);
}

tl::expected<BackupOutcome, EngineError> backup_folder(const BackupRequest& request,
                                                       const std::atomic<bool>& cancel,
                                                       RunProgress& progress, FailureLog& failures,
                                                       Env& env) {
  auto paths = check_paths(request.source, request.destination);
  if (!paths) {
    return tl::make_unexpected(std::move(paths.error()));
  }
  auto volumes = check_volumes(request, *paths);
  if (!volumes) {
    return tl::make_unexpected(std::move(volumes.error()));
  }
  const CompiledFilter filter = compile(request.filter);
  std::error_code error;
  fs::create_directories(paths->destination, error);
  auto store = RootFolder::open(paths->destination);
  if (error || !store) {
    return tl::make_unexpected(
        EngineError{EngineError::Io{paths->destination, error ? error : store.error()}});
  }
  BackupRun run(request, std::move(*store), cancel, progress, failures, env);
  auto walked = walk_ahead(*paths, request, filter, cancel, failures, run, env);
  if (!walked) {
    return tl::make_unexpected(std::move(walked.error()));
  }
  run.set_files_filtered(walked->files_filtered);
  if (auto guard = guard_empty_source(request, run); !guard) {
    return tl::make_unexpected(std::move(guard.error()));
  }
  if (request.type == BackupType::mirror) {
    if (auto deleted = run.mirror_pass(*walked); !deleted) {
      return tl::make_unexpected(std::move(deleted.error()));
    }
  } else if (request.clean_leftovers) {
    if (auto removed = run.remove_leftovers(); !removed) {
      return tl::make_unexpected(std::move(removed.error()));
    }
  }
  if (auto flushed = run.flush(paths->source); !flushed) {
    return tl::make_unexpected(std::move(flushed.error()));
  }
  const uint64_t left = run.files_left();
  BackupOutcome outcome = std::move(run).finish();
  outcome.source_volume = std::move(volumes->first);
  outcome.destination_volume = std::move(volumes->second);
  outcome.files_left = left;
  return outcome;
}

}  // namespace kesto
