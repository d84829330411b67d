// Arming, ending and querying watches: the registry, the notifier's callback and the flush loop.
#include "app/watch/watch.h"

#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "app/app_state.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/settings/settings.h"
#include "app/watch/watch_internal.h"
#include "app/watch/watch_store_internal.h"

namespace kesto {
namespace {

using watch_store::had_saved_files;
using watch_store::set_watch_enabled;

using WatcherPtr = std::shared_ptr<FolderWatcher>;

constexpr std::chrono::milliseconds kFlushPeriod{800};

// What the notifier's callback knows of its watch. It holds the pending changes but never the
// watcher, so that dropping the watcher frees them.
struct WatchContext {
  AppState& state;
  int64_t job_id;
  uint64_t serial;
  std::string source_path;  // as the job has it, for the log
  std::string root;         // as the notifier's paths begin
  std::shared_ptr<const CompiledFilter> filter;
  std::shared_ptr<PendingChanges> pending;
};

// The size the filter's file question is given: the file's size now, 0 for anything that is not a
// regular file any more (a removed file among them).
uint64_t current_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

// The slash form of `path` relative to `root`, on whole components; nothing for the root itself
// and for a path outside it.
std::optional<std::string> relative_slash_path(const std::string& root, const std::string& path) {
  const std::string prefix = root.ends_with('/') ? root : root + '/';
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) {
    return std::nullopt;
  }
  return slash_form(std::string_view(path).substr(prefix.size()));
}

bool filter_takes(const WatchContext& watch, const std::string& path) {
  const auto relative = relative_slash_path(watch.root, path);
  return relative && may_enter(*watch.filter, *relative) &&
         classify(*watch.filter, *relative, current_size(path)) == FilterVerdict::accepted;
}

// Counts each path under `kind`; answers whether one of them was new.
bool record(const WatchContext& watch, const std::vector<std::string>& keys, ChangeKind kind) {
  bool counted = false;
  try {
    std::lock_guard lock(watch.pending->mutex);
    for (const auto& key : keys) {
      counted |= record_change(*watch.pending, key, kind,
                               watch.state.watches.change_sequence.fetch_add(1));
    }
  } catch (const std::system_error&) {
    // An unusable lock: the report is dropped, as every later one will be.
  }
  return counted;
}

void on_change(const WatchContext& watch, const ChangeEvent& event) {
  std::vector<std::string> keys;
  for (const auto& path : event.paths) {
    if (filter_takes(watch, path)) {
      keys.push_back(path_text(path));
    }
  }
  if (!keys.empty()) {
    record(watch, keys, event.kind);
  }
}

std::string notifier_warning(const std::string& source_path, const NotifierError& error) {
  const std::string detail = " (" + error.text + ")";
  switch (error.kind) {
    case NotifierError::Kind::watch_limit:
      return "Surveillance incomplète de " + source_path +
             " : la limite de dossiers surveillés du système est atteinte, des changements "
             "peuvent échapper à la surveillance." +
             detail;
    case NotifierError::Kind::events_lost:
      return "Surveillance de " + source_path +
             " : des changements n'ont pas pu être relevés, la tâche est marquée comme à "
             "sauvegarder." +
             detail;
    case NotifierError::Kind::watch_ended:
      break;
  }
  return "Surveillance interrompue : le dossier " + source_path +
         " a disparu ou n'est plus accessible." + detail;
}

// Removes the watch that ended by itself, unless it was stopped or replaced meanwhile. Runs on
// the runtime: the watcher cannot be dropped from its own reader thread.
void end_watch(AppState& state, int64_t job_id, uint64_t serial, const std::string& warning) {
  WatcherPtr ended;
  try {
    std::lock_guard lock(state.watches.mutex);
    const auto found = state.watches.watchers.find(job_id);
    if (found == state.watches.watchers.end() || found->second->serial != serial) {
      return;
    }
    ended = std::move(found->second);
    state.watches.watchers.erase(found);
  } catch (const std::system_error&) {
    return;
  }
  ended.reset();
  write_log(state.db, job_id, std::nullopt, log_level::kWarning, warning);
}

// The reason kept in the watch's status, with the setting that raises the limit.
void mark_incomplete(const WatchContext& watch) {
  try {
    std::lock_guard lock(watch.pending->mutex);
    watch.pending->incomplete =
        "Surveillance incomplète de " + watch.source_path +
        " : la limite de dossiers surveillés du système est atteinte, des changements peuvent "
        "échapper à la surveillance. Augmentez fs.inotify.max_user_watches pour la rétablir.";
    watch.pending->dirty = true;
  } catch (const std::system_error&) {
    // An unusable lock: every later report is dropped as well.
  }
}

// Changes may have been missed: the job counts as changed (its source folder itself, modified)
// rather than as up to date. The warning is written when that mark is new, or when folders went
// unwatched.
void on_error(const WatchContext& watch, const NotifierError& error) {
  const std::string warning = notifier_warning(watch.source_path, error);
  if (error.kind == NotifierError::Kind::watch_ended) {
    asio::post(watch.state.runtime.io(),
               [&state = watch.state, job_id = watch.job_id, serial = watch.serial, warning] {
                 end_watch(state, job_id, serial, warning);
               });
    return;
  }
  if (error.kind == NotifierError::Kind::watch_limit) {
    mark_incomplete(watch);
  }
  const bool marked = record(watch, {path_text(watch.root)}, ChangeKind::modified);
  if (marked || error.kind == NotifierError::Kind::watch_limit) {
    write_log(watch.state.db, watch.job_id, std::nullopt, log_level::kWarning, warning);
  }
}

ChangeCallback make_callback(std::shared_ptr<const WatchContext> watch) {
  return [watch = std::move(watch)](const ChangeReport& report) {
    if (const auto* event = std::get_if<ChangeEvent>(&report)) {
      on_change(*watch, *event);
    } else {
      on_error(*watch, std::get<NotifierError>(report));
    }
  };
}

// Every 800 ms, while the watch lives: when something was counted since the last flush, one log
// line and one watch-changed event with the counts so far.
class FlushLoop : public std::enable_shared_from_this<FlushLoop> {
 public:
  FlushLoop(AppState& state, int64_t job_id, std::weak_ptr<PendingChanges> pending)
      : state_(state), job_id_(job_id), pending_(std::move(pending)), timer_(state.runtime.io()) {}

  void wait() {
    timer_.expires_after(kFlushPeriod);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error && self->flush()) {
        self->wait();
      }
    });
  }

 private:
  // False once the watch is gone.
  bool flush() {
    std::optional<ChangeSnapshot> snapshot;
    {
      const auto pending = pending_.lock();
      if (!pending) {
        return false;
      }
      try {
        std::lock_guard lock(pending->mutex);
        if (!pending->dirty) {
          return true;
        }
        snapshot = take_snapshot(*pending);
      } catch (const std::system_error&) {
        return false;
      }
    }
    if (snapshot->counts.total > 0) {
      publish(*snapshot);
    }
    return true;
  }

  void publish(const ChangeSnapshot& snapshot) {
    const std::string summary = change_summary(snapshot.counts);
    write_log(state_.db, job_id_, std::nullopt, log_level::kInfo, summary);
    state_.events.emit(
        event_names::kWatchChanged,
        codec::encode(WatchChanged{job_id_, snapshot.counts.total, snapshot.paths, summary}));
  }

  AppState& state_;
  const int64_t job_id_;
  const std::weak_ptr<PendingChanges> pending_;
  asio::steady_timer timer_;  // one wait at a time, so no strand is needed
};

CommandError source_not_found(const std::string& source_path) {
  return {"source_not_found",
          "Impossible de surveiller " + source_path + " : le dossier est introuvable.",
          std::nullopt};
}

CommandError watch_failed(std::string message, std::string detail) {
  return {"watch_failed", std::move(message), std::move(detail)};
}

WatcherPtr find_watcher(const AppState& state, int64_t job_id) {
  try {
    std::lock_guard lock(state.watches.mutex);
    const auto found = state.watches.watchers.find(job_id);
    return found == state.watches.watchers.end() ? nullptr : found->second;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// Puts the watcher in the registry, in place of the job's current one; with `only_replace`, only
// if the job still has one (false otherwise). The watcher replaced is dropped after the lock.
CommandResult<bool> insert_watcher(AppState& state, int64_t job_id, WatcherPtr watcher,
                                   bool only_replace) {
  WatcherPtr replaced;
  try {
    std::lock_guard lock(state.watches.mutex);
    auto found = state.watches.watchers.find(job_id);
    if (found != state.watches.watchers.end()) {
      replaced = std::exchange(found->second, std::move(watcher));
    } else if (!only_replace) {
      state.watches.watchers.emplace(job_id, std::move(watcher));
    } else {
      return false;
    }
  } catch (const std::system_error&) {
    return tl::unexpected(CommandError::unusable_lock(kWatchLockName));
  }
  return true;
}

// Watching the empty folder left where a disk is mounted would report nothing for as long as the
// disk is away, as if nothing changed: such a source is refused. A source that held saved files and
// is now empty is rather a disk that is not mounted than a folder emptied by its owner.
std::optional<CommandError> unmounted_source(const AppState& state, const BackupJob& job) {
  std::error_code error;
  if (!std::filesystem::is_empty(job.source_path, error) || error ||
      !had_saved_files(state.db, job.id)) {
    return std::nullopt;
  }
  return CommandError{"source_not_found",
                      "Impossible de surveiller " + job.source_path +
                          " : le dossier est vide, son disque n'est sans doute pas monté.",
                      std::nullopt};
}

// A new watcher of the job's source with its effective filter, in the registry, with its flush
// loop. With `only_replace`, nothing happens unless the job is watched.
CommandResult<void> arm_watch(AppState& state, const BackupJob& job, bool only_replace) {
  std::error_code error;
  if (!std::filesystem::is_directory(job.source_path, error)) {
    return tl::unexpected(source_not_found(job.source_path));
  }
  if (auto unmounted = unmounted_source(state, job)) {
    return tl::unexpected(std::move(*unmounted));
  }
  auto watcher = std::make_shared<FolderWatcher>();
  watcher->serial = state.watches.next_serial.fetch_add(1);
  watcher->source_path = job.source_path;
  watcher->own_filter = job.filters;
  watcher->pending = std::make_shared<PendingChanges>();
  auto filter = std::make_shared<const CompiledFilter>(
      compile(job.filters.value_or(current_settings(state).filters)));
  auto notifier = ChangeNotifier::create(make_callback(std::make_shared<const WatchContext>(
      WatchContext{state, job.id, watcher->serial, job.source_path, watch_root(job.source_path),
                   filter, watcher->pending})));
  if (!notifier) {
    return tl::unexpected(
        watch_failed("Impossible de démarrer la surveillance.", notifier.error()));
  }
  auto enter = [filter](std::string_view relative) {
    return may_enter_in_entered_folder(*filter, slash_form(relative));
  };
  if (auto watching = (*notifier)->watch(job.source_path, enter); !watching) {
    return tl::unexpected(
        watch_failed("Surveillance impossible de " + job.source_path + " .", watching.error()));
  }
  watcher->notifier = std::move(*notifier);
  const std::weak_ptr<PendingChanges> pending = watcher->pending;
  auto inserted = insert_watcher(state, job.id, std::move(watcher), only_replace);
  if (!inserted) {
    return tl::unexpected(inserted.error());
  }
  if (*inserted) {
    std::make_shared<FlushLoop>(state, job.id, pending)->wait();
  }
  return {};
}

}  // namespace

WatchStatusView watch_status_view(const WatchStatus& status) {
  return {status.job_id,
          status.running,
          status.needs_backup(),
          status.pending_files,
          status.incomplete.has_value(),
          status.incomplete};
}

bool is_watching(const AppState& state, int64_t job_id) {
  return find_watcher(state, job_id) != nullptr;
}

uint64_t pending_count(const AppState& state, int64_t job_id) {
  const auto status = watch_status(state, job_id);
  return status ? status->pending_files : 0;
}

std::optional<std::string> watch_incomplete(const AppState& state, int64_t job_id) {
  const auto status = watch_status(state, job_id);
  return status ? status->incomplete : std::nullopt;
}

uint64_t change_mark(const AppState& state) {
  return state.watches.change_sequence.load();
}

void clear_pending_changes(AppState& state, int64_t job_id, uint64_t mark,
                           const std::vector<std::string>& kept) {
  try {
    std::lock_guard lock(state.watches.mutex);
    const auto found = state.watches.watchers.find(job_id);
    if (found == state.watches.watchers.end()) {
      return;
    }
    PendingChanges& pending = *found->second->pending;
    std::lock_guard pending_lock(pending.mutex);
    clear_changes_before(pending, mark, kept);
  } catch (const std::system_error&) {
    // Left as it is: the next successful run tries again.
  }
}

CommandResult<void> remove_watch(AppState& state, int64_t job_id) {
  WatcherPtr removed;
  try {
    std::lock_guard lock(state.watches.mutex);
    if (auto found = state.watches.watchers.find(job_id); found != state.watches.watchers.end()) {
      removed = std::move(found->second);
      state.watches.watchers.erase(found);
    }
  } catch (const std::system_error&) {
    return tl::unexpected(CommandError::unusable_lock(kWatchLockName));
  }
  return {};  // `removed` stops its notifier here, once the lock is released
}

CommandResult<WatchStatus> watch_status(const AppState& state, int64_t job_id) {
  WatchStatus status{job_id, false, 0, std::nullopt};
  std::unique_lock<std::mutex> lock;
  try {
    lock = std::unique_lock(state.watches.mutex);
  } catch (const std::system_error&) {
    return tl::unexpected(CommandError::unusable_lock(kWatchLockName));
  }
  const auto found = state.watches.watchers.find(job_id);
  if (found == state.watches.watchers.end()) {
    return status;
  }
  status.running = true;
  try {
    PendingChanges& pending = *found->second->pending;
    std::lock_guard pending_lock(pending.mutex);
    status.pending_files = pending.counts().total;
    status.incomplete = pending.incomplete;
  } catch (const std::system_error&) {
    return tl::unexpected(CommandError::unusable_lock(kPendingLockName));
  }
  return status;
}

CommandResult<std::vector<WatchStatus>> watch_status_all(const AppState& state) {
  auto jobs = load_jobs(state.db);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  std::vector<WatchStatus> statuses;
  for (const auto& job : *jobs) {
    auto status = watch_status(state, job.id);
    if (!status) {
      return tl::unexpected(status.error());
    }
    statuses.push_back(*status);
  }
  return statuses;
}

CommandResult<WatchStatus> start_watch_job(AppState& state, int64_t job_id) {
  auto current = watch_status(state, job_id);
  if (!current || current->running) {
    return current;
  }
  auto job = load_job(state.db, job_id);
  if (!job) {
    return tl::unexpected(job.error());
  }
  if (auto armed = arm_watch(state, *job, false); !armed) {
    return tl::unexpected(armed.error());
  }
  if (auto stored = set_watch_enabled(state.db, job_id, true); !stored) {
    return tl::unexpected(stored.error());
  }
  write_log(state.db, job_id, std::nullopt, log_level::kInfo,
            "Surveillance activée sur " + job->source_path + ".");
  return watch_status(state, job_id);
}

CommandResult<WatchStatus> stop_watch_job(AppState& state, int64_t job_id) {
  if (auto removed = remove_watch(state, job_id); !removed) {
    return tl::unexpected(removed.error());
  }
  if (auto stored = set_watch_enabled(state.db, job_id, false); !stored) {
    return tl::unexpected(stored.error());
  }
  write_log(state.db, job_id, std::nullopt, log_level::kInfo, "Surveillance arrêtée.");
  return WatchStatus{job_id, false, 0, std::nullopt};
}

void rearm_watch(AppState& state, int64_t job_id) {
  const WatcherPtr current = find_watcher(state, job_id);
  if (!current) {
    return;
  }
  auto job = load_job(state.db, job_id);
  if (!job || (job->source_path == current->source_path && job->filters == current->own_filter)) {
    return;
  }
  if (auto armed = arm_watch(state, *job, true); !armed) {
    // The old watcher follows a folder or a filter the job no longer has.
    (void)remove_watch(state, job_id);
    write_log(
        state.db, job_id, std::nullopt, log_level::kWarning,
        "Surveillance non rétablie après la modification de la tâche : " + armed.error().message);
    return;
  }
  write_log(state.db, job_id, std::nullopt, log_level::kInfo,
            "Surveillance activée sur " + job->source_path + ".");
}

void apply_watch_setting(AppState& state, int64_t job_id) {
  auto job = load_job(state.db, job_id);
  if (!job) {
    return;
  }
  const bool watching = is_watching(state, job_id);
  if (job->watch_enabled && !watching) {
    if (auto started = start_watch_job(state, job_id); !started) {
      write_log(state.db, job_id, std::nullopt, log_level::kWarning,
                "Surveillance non démarrée : " + started.error().message);
    }
  } else if (!job->watch_enabled && watching) {
    (void)stop_watch_job(state, job_id);
  } else if (watching) {
    rearm_watch(state, job_id);
  }
}

void restore_watches(AppState& state) {
  auto jobs = load_jobs(state.db);
  if (!jobs) {
    return;
  }
  for (const auto& job : *jobs) {
    if (!job.watch_enabled) {
      continue;
    }
    if (auto started = start_watch_job(state, job.id); !started) {
      write_log(state.db, job.id, std::nullopt, log_level::kWarning,
                "Surveillance non rétablie au démarrage : " + started.error().message);
    }
  }
}

}  // namespace kesto
