#include "core/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "core/beneath_internal.h"
#include "core/copy_internal.h"
#include "core/fs_internal.h"
#include "core/store.h"
#include "core/text_internal.h"
#include "core/versions.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kRuleNames = {"keep_both", "overwrite", "skip"};
constexpr int kKeepBothTries = 1000;

bool exists_no_follow(const fs::path& path) {
  return internal::stat_path(path, /*follow_links=*/false).has_value();
}

std::vector<std::string_view> significant_parts(const fs::path& path) {
  std::vector<std::string_view> parts;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".") {
      parts.push_back(part.native());
    }
  }
  return parts;
}

constexpr std::string_view kCorruptedText =
    "le fichier sauvegardé ne correspond plus à son empreinte";
constexpr std::string_view kReplacedText = "remplacé depuis par une version plus récente";
constexpr std::string_view kLinkInPlaceText =
    "un lien symbolique occupe cet emplacement : il n'est pas remplacé";

// text cut at a character boundary to at most room bytes.
std::string cut_utf8(const std::string& text, size_t room) {
  if (text.size() <= room) {
    return text;
  }
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

// stem + suffix + extension within the 255 bytes of a file name: the stem is shortened first,
// keeping at least one character; an extension too long for that is shortened as well. The mark
// always stays whole.
std::string fitting_name(const std::string& stem, const std::string& suffix,
                         const std::string& extension) {
  constexpr size_t kNameMax = 255;
  if (stem.size() + suffix.size() + extension.size() <= kNameMax) {
    return stem + suffix + extension;
  }
  const std::string kept_extension = cut_utf8(extension, kNameMax - suffix.size() - 4);
  return cut_utf8(stem, kNameMax - suffix.size() - kept_extension.size()) + suffix + kept_extension;
}

// The first name that keep_both may write next to name: "report (restauré).pdf", then
// "report (restauré 2).pdf" ... up to 1000, then one made of the time, unchecked.
std::string keep_both_name(std::string_view file_name,
                           const std::function<bool(const std::string&)>& taken) {
  const std::string name = internal::utf8_lossy(file_name);
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  if (stem.empty()) {
    stem = "fichier";
  }
  const std::string extension = has_extension ? name.substr(dot) : std::string{};
  for (int n = 1; n <= kKeepBothTries; ++n) {
    const std::string suffix = n == 1 ? " (restauré)" : " (restauré " + std::to_string(n) + ")";
    std::string candidate = fitting_name(stem, suffix, extension);
    if (!taken(candidate)) {
      return candidate;
    }
  }
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(now_utc()).time_since_epoch().count();
  return fitting_name(stem, " (restauré " + std::to_string(seconds) + ")", extension);
}

ContentPlaces places_of(const RestoreRequest& request, const fs::path& stored,
                        const RestoreEntry& entry) {
  return content_places(request.store_root, stored, entry.file_size, entry.modified_at,
                        Digest(entry.hash_blake3));
}

// A stored content read ahead, and the place it was read from.
struct Ahead {
  fs::path from;
  internal::ReadContent content;
};

// Small stored copies read whole, with their digest, on a thread of their own and in the order of
// the entries, so that the restore's thread only creates, writes and renames while the next
// copies are read and hashed on the other core. At most kBudget bytes and kMostWaiting entries
// wait to be written.
class ReadAhead {
 public:
  ReadAhead(const RestoreRequest& request, const std::atomic<bool>& cancel, Env& env)
      : request_(request), cancel_(cancel), env_(env), reader_([this] { read_all(); }) {}

  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next entry's stored copy as it was read, or nothing: too large, not a regular file, not
  // readable, or the reader stopped. Called once per entry, in their order.
  std::optional<Ahead> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      return std::nullopt;
    }
    std::optional<Ahead> content = std::move(ready_.front());
    ready_.pop_front();
    if (content) {
      in_flight_ -= content->content.bytes.size();
    }
    lock.unlock();
    changed_.notify_all();
    return content;
  }

 private:
  static constexpr uint64_t kBudget = uint64_t{8} << 20;
  static constexpr size_t kMostWaiting = 4096;  // entries not read (large ones) cost room too

  // The restore's thread reads for itself whatever is not passed on from here, so a reader that
  // fails only slows the restore down.
  void read_all() {
    try {
      for (const RestoreEntry& entry : request_.entries) {
        const bool small = entry.file_size <= internal::read_whole_limit();
        if (cancel_.load() || !wait_for_room(small ? entry.file_size : 0)) {
          break;
        }
        std::optional<Ahead> content = small ? read(entry) : std::nullopt;
        {
          const std::lock_guard lock(mutex_);
          in_flight_ += content ? content->content.bytes.size() : 0;
          ready_.push_back(std::move(content));
        }
        changed_.notify_all();
      }
    } catch (const std::exception&) {
    }
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  // False once the restore stopped taking.
  bool wait_for_room(uint64_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stopped_ || ready_.empty() ||
             (ready_.size() < kMostWaiting && in_flight_ + size <= kBudget);
    });
    return !stopped_;
  }

  // The content from the first place that has it.
  std::optional<Ahead> read(const RestoreEntry& entry) {
    const auto stored = join_catalog_path(request_.store_root, entry.file_path);
    if (!stored) {
      return std::nullopt;
    }
    const ContentPlaces places = places_of(request_, *stored, entry);
    for (size_t i = 0; i < places.count; ++i) {
      auto in = internal::open_stored_copy(places.places[i], env_);
      if (!in) {
        continue;
      }
      auto content = internal::read_whole(std::move(*in), cancel_, env_);
      if (!content) {
        return std::nullopt;
      }
      return Ahead{places.places[i], std::move(*content)};
    }
    return std::nullopt;
  }

  const RestoreRequest& request_;
  const std::atomic<bool>& cancel_;
  Env& env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<Ahead>> ready_;
  uint64_t in_flight_ = 0;
  bool done_ = false;
  bool stopped_ = false;
  std::thread reader_;  // last: it starts once everything it uses is made
};

// Every write goes below the target root, opened once, from the descriptors of its folders and
// without following links: neither a catalogue path nor a link already in the target can carry a
// restored file elsewhere.
class Restore {
 public:
  Restore(const RestoreRequest& request, internal::RootFolder target,
          const std::atomic<bool>& cancel, const RestoreProgressSink& on_progress,
          FailureLog& failures, Env& env)
      : request_(request),
        target_(std::move(target)),
        cancel_(cancel),
        on_progress_(on_progress),
        failures_(failures),
        env_(env),
        tag_(request.part_tag.empty() ? new_restore_part_tag() : request.part_tag),
        retime_after_rename_(target_.renames_reset_times()) {}

  // Nothing, or the error that ends the whole restore: a target that is full, read-only or failing.
  // ahead: the stored copy as the reader found it, if it could.
  tl::expected<void, EngineError> restore(const RestoreEntry& entry, std::optional<Ahead> ahead) {
    // A path that the join refuses would lead out of the store and of the target.
    const auto stored = join_catalog_path(request_.store_root, entry.file_path);
    if (!stored) {
      failures_.record(entry.file_path, "chemin de catalogue refusé");
      counts_.files_missing += 1;
      return {};
    }
    const auto relative = internal::normal_catalog_path(entry.file_path);
    if (!relative) {
      failures_.record(entry.file_path, "chemin de restauration refusé");
      counts_.files_missing += 1;
      return {};
    }
    tl::expected<void, EngineError> result;
    if (const ProtectedFolder* folder = protected_folder_of(*relative)) {
      failures_.record((target_.path() / *relative).native(), folder->reason);
      counts_.files_failed += 1;
    } else {
      // Stored copies are opened without following a link and only as regular files: a link in
      // the store is not a stored copy, what it points at was never backed up there.
      result = write(entry, *stored, *relative, std::move(ahead));
    }
    report_progress();
    return result;
  }

  // What was written is on the medium before the restore may count as done. The folders this
  // restore made take the permission bits of their stored counterparts first.
  tl::expected<void, EngineError> flush() {
    target_.copy_folder_modes(request_.store_root);
    if (const std::error_code error = target_.sync()) {
      return tl::make_unexpected(EngineError{EngineError::Io{target_.path(), error}});
    }
    return {};
  }

  const RestoreCounts& counts() const { return counts_; }

 private:
  const ProtectedFolder* protected_folder_of(const std::string& relative) const {
    for (const ProtectedFolder& folder : request_.protected_folders) {
      if (is_within(fs::path(relative), fs::path(folder.relative))) {
        return &folder;
      }
    }
    return nullptr;
  }

  tl::expected<void, EngineError> write(const RestoreEntry& entry, const fs::path& stored,
                                        const std::string& relative, std::optional<Ahead> ahead) {
    const ContentPlaces places = places_of(request_, stored, entry);
    if (!ahead && !places.any_file()) {
      account(stored, places, {});
      return {};
    }
    const auto [parent, leaf] = internal::split_parent(relative);
    const auto folder = target_.folder(parent, /*create=*/true);
    if (!folder) {
      return write_failed(target_.path() / parent, folder.error());
    }
    std::string name(leaf);
    if (struct stat existing{};
        ::fstatat(*folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      switch (request_.conflict) {
        case ConflictRule::skip:
          return skip(entry, stored, places, ahead);
        case ConflictRule::overwrite:
          if (S_ISLNK(existing.st_mode)) {
            failures_.record((target_.path() / relative).native(), kLinkInPlaceText);
            counts_.files_failed += 1;
            return {};
          }
          break;
        case ConflictRule::keep_both:
          name = keep_both_name(name, [&](const std::string& candidate) {
            struct stat st {};
            return ::fstatat(*folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          });
          break;
      }
    }
    const fs::path written = target_.path() / parent / name;
    // The content from the first place that holds it whole.
    Unfound unfound;
    for (size_t i = 0; i < places.count; ++i) {
      std::optional<Ahead> read_ahead;
      if (ahead && ahead->from == places.places[i]) {
        read_ahead = std::move(ahead);
        ahead.reset();
      }
      auto staged = stage(places.places[i], *folder, name, std::move(read_ahead), entry,
                          target_.path() / parent);
      if (!staged) {
        if (staged.error().kind == FileError::Kind::io && staged.error().destination) {
          return write_failed(written, staged.error().error);
        }
        if (staged.error().kind == FileError::Kind::cancelled) {
          return copy_failed(stored, written, staged.error());
        }
        unfound.note(places.places[i], staged.error());
        continue;
      }
      if (request_.verify && !entry.hash_blake3.empty() && staged->digest() != entry.hash_blake3) {
        unfound.mismatched = true;
        continue;
      }
      if (auto done = staged->commit(/*replace_folder=*/false); !done) {
        return write_failed(written, done.error().error);
      }
      counts_.files_restored += 1;
      counts_.bytes_restored += staged->bytes();
      return {};
    }
    account(stored, places, unfound);
    return {};
  }

  // Why no place gave an entry's content back.
  struct Unfound {
    bool mismatched = false;  // a place was read whole and held another content
    std::optional<std::pair<fs::path, FileError>> error;  // the first place that could not be read

    // The reason that says most: an absent version is no news beside an unreadable copy.
    void note(const fs::path& place, const FileError& failed) {
      if (!error || error->second.error == std::errc::no_such_file_or_directory) {
        error.emplace(place, failed);
      }
    }
  };

  // An entry whose content no place gave back, counted and told by ContentPlaces::absence().
  void account(const fs::path& stored, const ContentPlaces& places, const Unfound& unfound) {
    switch (places.absence(unfound.mismatched)) {
      case ContentPlaces::Absence::replaced:
        failures_.record(stored.native(), kReplacedText);
        counts_.files_missing += 1;
        return;
      case ContentPlaces::Absence::damaged:
        failures_.record(stored.native(), kCorruptedText);
        counts_.files_corrupted += 1;
        return;
      case ContentPlaces::Absence::missing:
        break;
    }
    // An absent copy or a link in its place is simply missing; a copy that could not be read says
    // why.
    if (unfound.error && unfound.error->second.error != std::errc::no_such_file_or_directory &&
        unfound.error->second.error != std::errc::too_many_symbolic_link_levels) {
      failures_.record(unfound.error->first.native(), failure_text(unfound.error->second));
    }
    counts_.files_missing += 1;
  }

  // The copy under its temporary name in folder (at folder_path), from the bytes read ahead or
  // else from the stored copy itself. Either way it is hashed from the bytes written, so that
  // what is checked is what is written, even if a backup replaces the stored copy meanwhile.
  tl::expected<internal::StagedCopy, FileError> stage(const fs::path& stored, int folder,
                                                      const std::string& name,
                                                      std::optional<Ahead> ahead,
                                                      const RestoreEntry& entry,
                                                      const fs::path& folder_path) {
    std::optional<internal::Fd> source;
    if (!ahead) {
      auto opened = internal::open_stored_copy(stored, env_);
      if (!opened) {
        return tl::make_unexpected(FileError{FileError::Kind::io, opened.error()});
      }
      source = std::move(*opened);
    }
    if (request_.before_part) {
      request_.before_part(folder_path / restore_part_name(name, tag_));
    }
    // The file gets the permission bits and time its catalogue entry recorded, whatever the
    // store keeps (a FAT or NTFS store has no bits of its own).
    internal::StageOptions options{.part_tag = tag_};
    options.retime_after_rename = retime_after_rename_;
    if (entry.permissions) {
      options.permissions = *entry.permissions & 07777;
    }
    if (entry.modified_at) {
      const auto since = entry.modified_at->time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      options.modified = timespec{static_cast<time_t>(seconds.count()),
                                  static_cast<long>((since - seconds).count())};
    }
    if (ahead) {
      return internal::stage_content(std::move(ahead->content), folder, name, /*verify=*/false,
                                     cancel_, env_, options);
    }
    return internal::stage_copy(std::move(*source), folder, name, /*verify=*/false, cancel_, env_,
                                options);
  }

  // The target already holds the file: with verification the stored copy is still checked, so
  // that a damaged copy is reported as such.
  tl::expected<void, EngineError> skip(const RestoreEntry& entry, const fs::path& stored,
                                       const ContentPlaces& places,
                                       const std::optional<Ahead>& ahead) {
    if (request_.verify && !entry.hash_blake3.empty()) {
      Unfound unfound;
      bool found = false;
      for (size_t i = 0; i < places.count && !found; ++i) {
        const auto digest = ahead && ahead->from == places.places[i]
                                ? tl::expected<std::string, FileError>(ahead->content.digest)
                                : digest_stored_copy(places.places[i], cancel_, env_);
        if (!digest) {
          unfound.note(places.places[i], digest.error());
        } else if (*digest != entry.hash_blake3) {
          unfound.mismatched = true;
        } else {
          found = true;
        }
      }
      if (!found) {
        account(stored, places, unfound);
        return {};
      }
    }
    counts_.files_skipped += 1;
    return {};
  }

  tl::expected<void, EngineError> copy_failed(const fs::path& stored, const fs::path& written,
                                              const FileError& error) {
    if (error.kind == FileError::Kind::io && error.destination) {
      return write_failed(written, error.error);
    }
    failures_.record(stored.native(), failure_text(error));
    if (error.kind == FileError::Kind::io) {
      counts_.files_missing += 1;  // the stored copy could not be read
    }
    return {};
  }

  tl::expected<void, EngineError> write_failed(const fs::path& where, std::error_code error) {
    if (internal::is_destination_failure(error)) {
      return tl::make_unexpected(EngineError{EngineError::Io{where, error}});
    }
    failures_.record(where.native(), internal::write_error_text(error));
    counts_.files_failed += 1;
    return {};
  }

  static std::string failure_text(const FileError& error) {
    return error.kind == FileError::Kind::cancelled ? "restauration annulée" : error.text();
  }

  void report_progress() {
    if (on_progress_) {
      on_progress_(counts_);
    }
  }

  const RestoreRequest& request_;
  internal::RootFolder target_;
  const std::atomic<bool>& cancel_;
  const RestoreProgressSink& on_progress_;
  FailureLog& failures_;
  Env& env_;
  const std::string tag_;
  const bool retime_after_rename_;
  RestoreCounts counts_;
};

}  // namespace

std::string restore_part_name(std::string_view name, std::string_view tag) {
  return internal::part_name(name, tag);
}

std::string new_restore_part_tag() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string tag;
  for (int i = 0; i < 12; ++i) {
    tag += kDigits[random() & 0x0f];
  }
  return tag;
}

std::optional<ConflictRule> parse_conflict_rule(std::string_view text) {
  for (size_t i = 0; i < kRuleNames.size(); ++i) {
    if (text == kRuleNames[i]) {
      return static_cast<ConflictRule>(i);
    }
  }
  return std::nullopt;
}

std::string_view conflict_rule_name(ConflictRule rule) {
  return kRuleNames[static_cast<size_t>(rule)];
}

tl::expected<RestoreReport, EngineError> restore_entries(const RestoreRequest& request,
                                                         const std::atomic<bool>& cancel,
                                                         const RestoreProgressSink& on_progress,
                                                         FailureLog& failures, Env& env) {
  if (const auto st = internal::stat_path(request.store_root); !st || !S_ISDIR(st->st_mode)) {
    return tl::make_unexpected(EngineError{EngineError::SourceNotFound{request.store_root}});
  }
  if (const auto st = internal::stat_path(request.target_root); st && !S_ISDIR(st->st_mode)) {
    return tl::make_unexpected(
        EngineError{EngineError::DestinationNotDirectory{request.target_root}});
  }
  std::error_code error;
  fs::create_directories(request.target_root, error);
  auto target = internal::RootFolder::open(request.target_root);
  if (error || !target) {
    return tl::make_unexpected(
        EngineError{EngineError::Io{request.target_root, error ? error : target.error()}});
  }
  RestoreReport report;
  report.started_at = now_utc();
  Restore restore(request, std::move(*target), cancel, on_progress, failures, env);
  ReadAhead ahead(request, cancel, env);
  for (const RestoreEntry& entry : request.entries) {
    if (cancel.load()) {
      return tl::make_unexpected(EngineError{EngineError::Cancelled{}});
    }
    if (auto done = restore.restore(entry, ahead.take()); !done) {
      return tl::make_unexpected(std::move(done.error()));
    }
  }
  if (auto flushed = restore.flush(); !flushed) {
    return tl::make_unexpected(std::move(flushed.error()));
  }
  report.counts = restore.counts();
  report.finished_at = now_utc();
  return report;
}

fs::path keep_both_path(const fs::path& target) {
  const fs::path parent = target.parent_path();
  return parent / keep_both_name(target.filename().native(), [&](const std::string& candidate) {
           return exists_no_follow(parent / candidate);
         });
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto inner = significant_parts(path);
  const auto outer = significant_parts(folder);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace kesto
