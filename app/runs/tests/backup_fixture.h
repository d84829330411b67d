// What the run and scheduler tests share: a running back end (TestApp) with a source folder and a
// destination folder of its own, helpers that create jobs through the commands and read the rows
// back, and a gate that holds a run at its first progress tick.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "app/app_state.h"
#include "app/runs/runs.h"
#include "app/tests/test_support.h"

namespace kesto::testing {

class BackupFixture {
 public:
  explicit BackupFixture(AppSettings settings = {}) : app(std::move(settings)) {
    fs::create_directories(source);
    fs::create_directories(destination);
  }

  // A job over this fixture's folders (or others), created through create_backup_job. Jobs may
  // not share a destination: without `to`, the first job stores into `destination` and each later
  // one into a folder of its own beside it.
  int64_t create_job(const std::string& name, const std::string& type = "incremental",
                     Json schedule = nullptr, const fs::path& from = {}, const fs::path& to = {}) {
    const fs::path store =
        !to.empty() ? to : (jobs_created++ == 0 ? destination : dir / ("destination-" + name));
    Json payload = {{"name", name},
                    {"source_path", (from.empty() ? source : from).string()},
                    {"destination_path", store.string()},
                    {"backup_type", type}};
    if (!schedule.is_null()) {
      payload["schedule"] = std::move(schedule);
    }
    const Json view = app.answer("create_backup_job", {{"payload", payload}});
    return view.is_object() ? view["id"].get<int64_t>() : 0;
  }

  CommandOutcome run(int64_t job_id) { return app.call("run_backup", {{"jobId", job_id}}); }

  // job_id, run_id, level, message of every log line, oldest first.
  Json logs() { return log_lines(app.db()); }

  TestApp app;
  TempDir dir;
  int jobs_created = 0;
  fs::path source = dir / "source";
  fs::path destination = dir / "destination";
};

// Holds the first run that emits backup-progress at that first tick, which comes after its row
// is written and its job registered and before the engine starts, until release().
class RunGate {
 public:
  explicit RunGate(EventBus& bus) : bus_(bus) {
    subscription_ = bus_.subscribe([this](std::string_view name, const Json&) {
      if (name == "backup-progress" && !reached_flag_.exchange(true)) {
        reached_.set_value();
        released_future_.wait();
      }
    });
  }
  ~RunGate() {
    release();
    bus_.unsubscribe(subscription_);
  }
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // False when no run reached the gate within 30 s.
  bool wait_reached() {
    return reached_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void release() {
    if (!released_flag_.exchange(true)) {
      released_.set_value();
    }
  }

 private:
  EventBus& bus_;
  uint64_t subscription_ = 0;
  std::atomic<bool> reached_flag_{false};
  std::atomic<bool> released_flag_{false};
  std::promise<void> reached_;
  std::promise<void> released_;
  std::shared_future<void> released_future_{released_.get_future().share()};
};

}  // namespace kesto::testing
