// The backup of one job: the checks of its two folders and volumes, then the run that decides
// file by file whether to copy, copies into the store, and ends with its catalogue.
#include "core/backup.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "core/backup_run_internal.h"
#include "core/text_internal.h"

namespace kesto::internal {

namespace fs = std::filesystem;

// The name a source file takes in the store and the catalogue when its own cannot serve as it is
// (not UTF-8, a backslash), or nothing when no name can.
std::optional<std::string> catalogue_name(const SourceFile& file) {
  // When both spellings agree the name goes through as it is. Only a name that had to be changed
  // is put through normal_catalog_path(), which may answer nothing.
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
  // A different size settles the matter without reading: a base entry of 100 bytes against a file
  // of 120 answers null, and decide() goes straight to the copy. An entry without a digest cannot
  // prove that the content is the same, so it counts as no match either.
  return base != nullptr && base->file_size == file.size && !base->hash_blake3.empty() ? base
                                                                                       : nullptr;
}

// Whether a file that may match its base entry must be read again to tell: when its modification
// time, its change time or its inode moved (a rewrite that puts the old modification time back
// still moves the change time), when the base did not record them, or when every file is read
// again.
bool needs_digest(const BackupRequest& request, const BaseEntry& base, const SourceFile& file) {
  // A file without a modification time is compared with the present moment, which hardly ever
  // equals the recorded one, so it is read again. meta.known() stands before the change time and
  // the inode because those two mean nothing in an entry that did not record them.
  return request.always_rehash ||
         !mtime_equal(base.modified_at, file.modified_at.value_or(now_utc())) ||
         !base.meta.known() || base.meta.changed_ns != file.meta.changed_ns ||
         base.meta.inode != file.meta.inode;
}

// Takes one file through step() and, when enough staged copies wait, has the whole batch read back
// and placed. An error from step() skips the read-back, and the progress is published in either
// case.
tl::expected<void, EngineError> BackupRun::back_up(const SourceFile& file, ReadAhead ahead) {
  auto result = step(file, std::move(ahead));
  // Either limit is enough: many small files reach the count first, a few large ones the bytes.
  // Without verify_after_write nothing is added to unverified_, so the copies are placed one by
  // one in copy().
  if (result && (unverified_.size() >= kReadBackFiles || unverified_bytes_ >= kReadBackBytes)) {
    result = read_back();
  }
  progress_.store(counters_);
  return result;
}

// Places the last batch, which may be below both limits and would otherwise stay staged. It has to
// come after the last back_up() and before finish(), which hands over the catalogue without
// looking at unverified_.
tl::expected<void, EngineError> BackupRun::settle() {
  auto result = read_back();
  progress_.store(counters_);
  return result;
}

tl::expected<void, EngineError> BackupRun::flush(const fs::path& source) {
  // The folder modes are set before the sync so that the sync comes after every change flush()
  // makes. A failed sync leaves the whole store in doubt, so it is an error of the run and not of
  // one file.
  store_.copy_folder_modes(source, S_IRWXU);
  if (const std::error_code error = store_.sync()) {
    return destination_failed(store_.path(), error);
  }
  return {};
}

// Sets the total apart from the other figures, because RunProgress::store() leaves bytes_total
// alone. It can thus run ahead of counters_.bytes_total, which grows file by file in decide();
// finish() replaces it with the counted sum.
void BackupRun::publish_total(uint64_t bytes) {
  progress_.bytes_total.store(bytes);
}

// Hands over the catalogue of a run that ended early, without the copies still waiting in
// unverified_. It has to be sorted because verified copies are added when their batch is read
// back, after skipped files that were met later. The run's catalogue is moved out, so the run is
// finished with.
Catalog BackupRun::placed() && {
  catalog_.sort();
  return std::move(catalog_);
}

std::optional<EngineError> BackupRun::source_gone(const fs::path& subject) const {
  const auto error = source_watch_.gone();
  if (!error) {
    return std::nullopt;
  }
  return EngineError{EngineError::Io{subject, *error, EngineError::Io::Side::source, true}};
}

// EIO alone can come from one bad spot on a disk that is still there, so the volume is reported as
// gone only when the store's watch says so too. Other error codes do not ask the watch.
tl::unexpected<EngineError> BackupRun::destination_failed(const fs::path& path,
                                                          std::error_code error) const {
  const bool gone = error.value() == EIO && store_watch_.gone();
  return tl::make_unexpected(
      EngineError{EngineError::Io{path, error, EngineError::Io::Side::destination, gone}});
}

// Ends a completed run and moves its catalogue out. The volumes and files_left stay unset here;
// backup_folder() fills them in afterwards.
BackupOutcome BackupRun::finish() && {
  progress_.bytes_total.store(counters_.bytes_total);
  catalog_.sort();
  BackupOutcome outcome{counters_, std::move(catalog_), now_utc(), std::nullopt, std::nullopt, 0};
  outcome.files_overwritten = overwritten_;
  outcome.files_displaced = displaced_;
  return outcome;
}

// Claims a name for the file, lets decide() handle it, and notes the name when the file got no
// entry. A file without a usable claim ends here without an error and is not counted as scanned.
tl::expected<void, EngineError> BackupRun::step(const SourceFile& file, ReadAhead ahead) {
  auto name = claim(file, std::move(ahead.name));
  if (!name) {
    return {};
  }
  // The two lists are counted together because a file may be catalogued at once or wait for its
  // read-back. With 10 entries and 3 waiting the sum is 13; a skipped, placed or staged file makes
  // it 14, while a failed or deferred one leaves 13 and its name goes to uncatalogued_.
  const size_t catalogued = catalog_.size() + unverified_.size();
  auto result = decide(file, *name, std::move(ahead));
  if (catalog_.size() + unverified_.size() == catalogued) {
    uncatalogued_.push_back(std::move(*name));
  }
  return result;
}

// Skips the file when three things agree: its digest equals the known entry's, the stored file has
// its size and time, and the records say the store holds that content. If one of them fails, the
// file is copied.
tl::expected<void, EngineError> BackupRun::decide(const SourceFile& file, const std::string& name,
                                                  ReadAhead ahead) {
  // Counted before anything can fail; source_failed() takes both figures back for a file that
  // cannot be read.
  counters_.files_scanned += 1;
  counters_.bytes_total += file.size;
  // Kept apart from the entry compared below, which may be ahead.placed: the version number counts
  // on from the base even when the comparison used the other entry.
  const BaseEntry* base = ahead.base;
  const Instant modified = file.modified_at.value_or(now_utc());
  if (const BaseEntry* same = comparable(known_entry(ahead), file)) {
    // Possibly unchanged: its digest decides, read again only when its time moved.
    Digest digest = same->hash_blake3;
    if (needs_digest(request_, *same, file)) {
      // A digest that came with the read-ahead saves a second reading, and so does a failure that
      // came with it.
      auto computed =
          ahead.digest ? std::move(*ahead.digest) : digest_file(file.path, cancel_, env_);
      if (!computed) {
        return source_failed(file, computed.error());
      }
      digest = Digest(*computed);
    }
    // The store is looked at only when the content is unchanged, since a changed file is copied
    // whatever the store holds.
    const auto stored_mode =
        digest == same->hash_blake3 ? current_copy(name, file.size, modified) : std::nullopt;
    if (stored_mode && store_holds(name, digest)) {
      counters_.files_skipped += 1;
      follow_permissions(name, *stored_mode, file.meta);
      // The placed entry is not one of request_.base, so it has no index there and is added in
      // full. An entry of the base is passed on with its index.
      if (same == ahead.placed) {
        catalog_.add(name, file.size, modified, digest, same->version, file.meta);
      } else {
        catalog_.add_unchanged(request_.base.index_of(*same), name, file.size, modified, digest,
                               same->version, file.meta);
      }
      return {};
    }
  }
  // Content that was read ahead is handed on to be written; when there is none, copy() reads the
  // file from its path.
  return copy(file, name, base, modified, std::move(ahead.content));
}

// Writes the file as a staged copy in its target folder, which is created if needed. With
// verification the copy then waits in unverified_ for read_back(); without it, place() follows at
// once.
tl::expected<void, EngineError> BackupRun::copy(const SourceFile& file, const std::string& name,
                                                const BaseEntry* base, Instant modified,
                                                std::optional<internal::ReadContent> content) {
  const auto [parent, leaf] = internal::split_parent(name);
  auto folder = store_.folder(parent, /*create=*/true);
  if (!folder && folder.error().value() == ENOTDIR) {
    // A file of the store stands where the source now has a folder.
    if (defers_displacing()) {
      // Deferring counts as success here. The entry holds only the file, its name, base and time,
      // so the content has to be read again when its turn comes. As neither list grew, step()
      // notes the name as uncatalogued.
      deferred_.push_back({file, name, base, modified});
      return {};
    }
    if (const std::error_code error = displace_files_on_way(parent)) {
      return copy_failed(file, name, FileError{FileError::Kind::io, error, true});
    }
    // Opened a second time now that the way is clear; if this fails as well, the check below
    // reports it.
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
    // The size is taken first, because the next line moves the staged copy away.
    unverified_bytes_ += staged->bytes();
    unverified_.push_back(Unverified{std::move(*staged), file, name, base, modified});
    return {};
  }
  return place(std::move(*staged), file, name, base, modified);
}

// Reads the waiting copies back together, then places each one that matches and reports the
// others. An error that ends the run stops the loop, so later copies of the batch are neither
// placed nor catalogued.
tl::expected<void, EngineError> BackupRun::read_back() {
  if (unverified_.empty()) {
    return {};
  }
  std::vector<Unverified> batch = std::exchange(unverified_, {});
  unverified_bytes_ = 0;
  // These point into batch, which must not grow or shrink while they are in use. The results are
  // matched by position: results[i] belongs to batch[i] and is set when that copy failed.
  std::vector<internal::StagedCopy*> copies;
  copies.reserve(batch.size());
  for (Unverified& entry : batch) {
    copies.push_back(&entry.staged);
  }
  const auto results = internal::read_back_together(copies, cancel_, env_);
  for (size_t i = 0; i < batch.size(); ++i) {
    Unverified& entry = batch[i];
    // The catalogue alone is counted here, unlike in step(), because unverified_ was emptied above
    // and the file can only gain an entry through place().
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

// Gives a staged copy its final name: first the file it replaces is kept if versions are wanted,
// then the copy is committed, and only after that are the counters and the catalogue changed. A
// failure on the way therefore leaves no entry for a file that was not placed.
tl::expected<void, EngineError> BackupRun::place(internal::StagedCopy staged,
                                                 const SourceFile& file, const std::string& name,
                                                 const BaseEntry* base, Instant modified) {
  const Digest digest(staged.digest());
  const std::optional<BaseEntry> held = held_at(staged.folder(), staged.name(), name);
  // Only known and different content counts as replaced. Writing the same bytes again keeps no old
  // version and does not raise overwritten_.
  const bool replaces = held && !held->hash_blake3.empty() && held->hash_blake3 != digest;
  bool moved = false;
  if (replaces && request_.keep_versions) {
    // The old file must be kept before the commit takes its name. If it cannot be, the new copy is
    // not committed: the failure is recorded and the run goes on, unless the destination itself
    // failed.
    if (const std::error_code error = keep_replaced(staged.folder(), staged.name(), *held, moved)) {
      failures_.record((store_.path() / name).native(),
                       std::string(kNotKeptText) + " (" + internal::write_error_text(error) + ")");
      if (internal::is_destination_failure(error)) {
        return destination_failed(store_.path() / name, error);
      }
      return {};
    }
  }
  if (auto done = commit(staged, name); !done) {
    // The old file has already left its name, so it is put back before the failure is handled;
    // otherwise the store would have nothing under that name. held is set here, because moved can
    // change only when there was something to replace.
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
  // Same content keeps the version and new content raises it: from a base at version 4, an equal
  // digest gives 4 and a different one 5. A file without a base entry starts at 1.
  if (base != nullptr) {
    version = digest == base->hash_blake3 ? base->version : base->version + 1;
  }
  // Time, size and metadata come from the staged copy and not from the walk, so the entry
  // describes what was really copied if the file changed in between.
  const Instant copied_time = internal::modification_time(staged.source_stat()).value_or(modified);
  catalog_.add(name, staged.bytes(), copied_time, digest, version,
               file_meta_of(staged.source_stat()));
  return {};
}

// The first try refuses to replace a folder. When one stands in the way and displacing is not put
// off, the tree is displaced and the commit tried once more; when it is put off, the EISDIR goes
// back to place(), which defers the file.
tl::expected<void, FileError> BackupRun::commit(internal::StagedCopy& staged,
                                                const std::string& name) {
  auto done = staged.commit(/*replace_folder=*/false);
  if (done || done.error().error.value() != EISDIR || defers_displacing()) {
    return done;
  }
  if (const std::error_code error = displace_tree(name)) {
    return tl::make_unexpected(FileError{FileError::Kind::io, error, true});
  }
  return staged.commit(/*replace_folder=*/true);
}

// A chmod on the source moves its change time but not its content, so the file is skipped and no
// copy would bring the new mode along. Only the 0777 bits are compared: a stored 0100644 equals a
// source 0644, while a source 0755 is followed.
void BackupRun::follow_permissions(const std::string& name, mode_t stored_mode,
                                   const FileMeta& meta) {
  if (!meta.known() || (stored_mode & 0777) == (meta.mode & 0777)) {
    return;
  }
  const auto [parent, leaf] = internal::split_parent(name);
  if (const auto folder = store_.folder(parent, /*create=*/false)) {
    ::fchmodat(*folder, std::string(leaf).c_str(), meta.mode & 0777, 0);
  }
}

// Sorts a failure by how far it reaches. A cancellation or a failed destination ends the run, a
// mismatch or an ordinary write error is recorded for this file alone, and a read error is left to
// source_failed().
tl::expected<void, EngineError> BackupRun::copy_failed(const SourceFile& file,
                                                       const std::string& name,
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
    return destination_failed(store_.path() / name, error.error);
  }
  failures_.record(file.path.native(), internal::write_error_text(error.error));
  return {};
}

// Ends the run when the source was disconnected, and otherwise records the file and goes on. An
// EIO counts as disconnection only when the source's watch agrees, since one unreadable file must
// not stop the rest.
tl::expected<void, EngineError> BackupRun::source_failed(const SourceFile& file,
                                                         const FileError& error) {
  if (error.kind == FileError::Kind::cancelled) {
    return cancelled();
  }
  if (internal::is_disconnection(error.error) ||
      (error.error.value() == EIO && source_watch_.gone())) {
    return tl::make_unexpected(EngineError{EngineError::Io{
        file.path, error.error, EngineError::Io::Side::source, error.error.value() == EIO}});
  }
  failures_.record(file.path.native(), error.text());
  // Undoes what decide() added, so this may be called only for a file already counted there. With
  // 10 files of which one is unreadable, 9 count as scanned; if none can be read the count is 0,
  // and guard_empty_source() treats the source as empty.
  counters_.files_scanned -= 1;
  counters_.bytes_total -= file.size;
  return {};
}

// Answers the stored file's mode when it is a regular file of this size and time, so that
// follow_permissions() needs no second look. It opens the folder without creating it, and a
// symbolic link is judged as itself, not as its target.
std::optional<mode_t> BackupRun::current_copy(const std::string& name, uint64_t size,
                                              Instant modified) {
  const auto [parent, leaf] = internal::split_parent(name);
  const auto folder = store_.folder(parent, /*create=*/false);
  struct stat st {};
  if (!folder || ::fstatat(*folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  const auto stored_time = internal::modification_time(st);
  const bool current = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
                       stored_time &&
                       internal::stored_time_matches(*stored_time, modified, granularity_);
  return current ? std::optional(st.st_mode) : std::nullopt;
}

// Equal size and time do not prove equal content, so the records are asked, the most telling
// first: what was already placed, then the base if it is the newest, then the entry held for the
// name. When other records exist but none knows the name, the answer is no and the file is copied.
bool BackupRun::store_holds(const std::string& name, const Digest& digest) {
  if (const BaseEntry* placed = request_.placed.find(name)) {
    return placed->hash_blake3 == digest;
  }
  if (request_.base_is_newest) {
    return true;
  }
  if (const auto held = held_at(name)) {
    return held->hash_blake3 == digest;
  }
  return !request_.older_held && request_.held.empty();  // no point tells: the caller gave none
}

}  // namespace kesto::internal

namespace kesto {
namespace {

namespace fs = std::filesystem;
using internal::BackupRun;
using internal::RootFolder;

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
    // Without a recorded volume there is nothing to compare, so the check passes. A recorded
    // volume that cannot be identified now counts as changed.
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
  // The larger figure is used because either may be missing: with an empty base and 120 files in
  // the last run, 120 files are known.
  uint64_t known = std::max<uint64_t>(request.base.size(), request.last_run_files);
  if (known == 0 && request.type == BackupType::mirror) {
    known = run.stored_files();
  }
  return empty_source_guard(scanned, known);
}

// The run from the walk of the source to the flush of the store.
tl::expected<void, EngineError> run_through(const BackupRequest& request, const CheckedPaths& paths,
                                            const CompiledFilter& filter,
                                            const std::atomic<bool>& cancel, FailureLog& failures,
                                            BackupRun& run, Env& env) {
  auto walked = walk_ahead(paths, request, filter, cancel, failures, run, env);
  if (!walked) {
    return tl::make_unexpected(std::move(walked.error()));
  }
  run.set_files_filtered(walked->files_filtered);
  // The guard must stand before the mirror pass, which deletes from the store: an empty source
  // would otherwise look like one whose files were all removed.
  if (auto guard = guard_empty_source(request, run); !guard) {
    return guard;
  }
  if (request.type == BackupType::mirror) {
    if (auto deleted = run.mirror_pass(*walked); !deleted) {
      return deleted;
    }
  } else if (request.clean_leftovers) {
    if (auto removed = run.remove_leftovers(); !removed) {
      return removed;
    }
  }
  // Comes last so that the sync also covers deletions and removed leftovers.
  return run.flush(paths.source);
}

}  // namespace

// Each figure is stored on its own, so a reader may see some from before a file and some from
// after it.
void RunProgress::store(const RunCounters& counters) {
  files_scanned.store(counters.files_scanned);
  files_copied.store(counters.files_copied);
  files_skipped.store(counters.files_skipped);
  files_deleted.store(counters.files_deleted);
  bytes_copied.store(counters.bytes_copied);
}

// Checks the folders and volumes, opens the store, runs the backup and completes the outcome.
// Problems of single files go to failures; the returned error is for what ends the run.
tl::expected<BackupOutcome, EngineError> backup_folder(const BackupRequest& request,
                                                       const std::atomic<bool>& cancel,
                                                       RunProgress& progress, FailureLog& failures,
                                                       Env& env, Catalog* placed) {
  auto paths = check_paths(request.source, request.destination);
  if (!paths) {
    return tl::make_unexpected(std::move(paths.error()));
  }
  // Checked before the destination is created, or a missing disk would get a new folder at its
  // bare mount point.
  auto volumes = check_volumes(request, *paths);
  if (!volumes) {
    return tl::make_unexpected(std::move(volumes.error()));
  }
  const CompiledFilter filter = compile(request.filter);
  std::error_code error;
  fs::create_directories(paths->destination, error);
  auto store = RootFolder::open(paths->destination);
  // A failure to create the folder is reported ahead of one to open it, as it is the earlier
  // cause.
  if (error || !store) {
    return tl::make_unexpected(EngineError{EngineError::Io{
        paths->destination, error ? error : store.error(), EngineError::Io::Side::destination}});
  }
  BackupRun run(request, paths->source, std::move(*store), cancel, progress, failures, env);
  if (auto done = run_through(request, *paths, filter, cancel, failures, run, env); !done) {
    // A caller that passed placed gets the entries made so far. The flush comes first, its own
    // result is dropped, and the error that ended the run is the one returned.
    if (placed != nullptr) {
      // What the entries tell is on the medium, as far as the store still answers.
      (void)run.flush(paths->source);
      *placed = std::move(run).placed();
    }
    return tl::make_unexpected(std::move(done.error()));
  }
  // Read before finish(), which uses up the run.
  const uint64_t left = run.files_left();
  BackupOutcome outcome = std::move(run).finish();
  outcome.source_volume = std::move(volumes->first);
  outcome.destination_volume = std::move(volumes->second);
  outcome.files_left = left;
  return outcome;
}

}  // namespace kesto
