// The reading side of a run: the source walked on a thread of its own, its findings handed over
// in batches, small files read whole and files that may be unchanged hashed on the way.
#include "core/backup_run_internal.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kesto::internal {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
                                                  FailureLog& failures, BackupRun& run, Env& env) {
  Handoff handoff;
  std::optional<tl::expected<WalkSummary, EngineError>> walked;
  std::exception_ptr thrown;
  uint64_t to_read = 0;
  uint64_t found_bytes = 0;
  std::thread walker([&] {
    std::vector<Found> batch;
    // Set once a failure of the walk turned out to be the source's disk or share going away: the
    // walk then ends with it, and what it could no longer read makes no lines.
    std::optional<EngineError> gone;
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
      found.ahead.placed = request.placed.find(*found.ahead.name);
      if (const BaseEntry* known = comparable(known_entry(found.ahead), file)) {
        if (needs_digest(request, *known, file) && ++to_read % 2 == 0) {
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
            if (!gone) {
              gone = run.source_gone(fs::path(subject));
            }
            if (!gone) {
              batch.push_back(Found{std::nullopt, std::string(subject), std::string(error), {}});
            }
          },
          [&](SourceFile&& file, internal::FileAt at) -> tl::expected<void, EngineError> {
            if (gone) {
              return tl::make_unexpected(*gone);
            }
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
      if (gone && *walked) {
        walked = tl::make_unexpected(std::move(*gone));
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
}  // namespace kesto::internal
