// The statements of one run over backup_runs and file_catalog, for the run orchestration. Each
// takes its own pooled connection; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/command_error.h"
#include "app/db/db.h"
#include "core/backup.h"
#include "core/store.h"

namespace kesto::runs_store {

// The new row, status "running" and counters at 0; answers its id.
CommandResult<int64_t> insert_run(const DbPool& pool, int64_t job_id, BackupType type,
                                  std::string_view trigger);

// The run whose catalogue a run of this type compares with: none for full, the latest successful
// full run for differential (without one, the job's first restore point), the latest successful
// run for incremental and mirror.
CommandResult<std::optional<int64_t>> choose_base_run(const DbPool& pool, int64_t job_id,
                                                      BackupType type);

// The job's newest successful run that has a catalogue: what its store holds now.
CommandResult<std::optional<int64_t>> newest_point(const DbPool& pool, int64_t job_id);

// What the newest of the job's restore points other than except_run recorded of path; nothing
// when none lists it, or when it cannot be read.
std::optional<BaseEntry> held_entry(const DbPool& pool, int64_t job_id, int64_t except_run,
                                    std::string_view path);

// Those of digests (hexadecimal) that a catalogue of the job lists; nothing when the job has no
// restore point at all (deleted meanwhile, say).
CommandResult<std::optional<std::unordered_set<std::string>>> listed_among(
    const DbPool& pool, int64_t job_id, const std::unordered_set<std::string>& digests);

// files_scanned of the job's newest successful run; 0 when it has none.
CommandResult<uint64_t> last_success_files(const DbPool& pool, int64_t job_id);
// What the job's last successful run found and wrote, or nothing without one.
struct SuccessBytes {
  uint64_t total = 0;
  uint64_t copied = 0;
};
CommandResult<std::optional<SuccessBytes>> last_success_bytes(const DbPool& pool, int64_t job_id);

// Whether the job's run before run_id succeeded without a failed file: it then left no unfinished
// copy in the store. False when there is none.
CommandResult<bool> previous_run_clean(const DbPool& pool, int64_t job_id, int64_t run_id);

// The run's catalogue keyed by path (a later row of one path replaces an earlier one).
CommandResult<BaseCatalog> read_base_catalog(const DbPool& pool, int64_t run_id);
// What the job's runs that ended early (failed, canceled) after its newest restore point
// (`newest_point`, none: every such run) placed in the store and catalogued, the latest entry of
// each path.
CommandResult<BaseCatalog> read_placed(const DbPool& pool, int64_t job_id,
                                       std::optional<int64_t> newest_point);

// The six live counters into the row.
// For a mirror run: the paths that the job's other successful runs list and base_run does not,
// sorted; none when base_run was itself a mirror run.
CommandResult<std::vector<std::string>> earlier_stored_paths(const DbPool& pool, int64_t job_id,
                                                             std::optional<int64_t> base_run);

CommandResult<void> store_progress(const DbPool& pool, int64_t run_id, const RunCounters& counters);

// Every entry as a row of the run, in one transaction, at most 100 rows per statement; on failure
// nothing of it remains.
CommandResult<void> insert_catalog(const DbPool& pool, int64_t run_id, const Catalog& catalog);

// status "success", the finishing time and the seven final counters.
CommandResult<void> mark_success(const DbPool& pool, int64_t run_id, const BackupOutcome& outcome);

// status ("failed" or "canceled"), the current time as finishing time, the user message.
CommandResult<void> mark_ended_early(const DbPool& pool, int64_t run_id, std::string_view status,
                                     std::string_view message);

// The number of files the run could not save.
CommandResult<void> store_files_failed(const DbPool& pool, int64_t run_id, uint64_t files_failed);

// The number of files whose content the run found changed under the same name.
CommandResult<void> store_files_overwritten(const DbPool& pool, int64_t run_id,
                                            uint64_t overwritten);

// Drops the catalogues of all but the newest `keep_catalogs` successful runs, the newest
// successful full run and the newest successful run with a catalogue, then all but the newest
// `keep_runs` runs of the job, those two runs kept. Failures are ignored.
void apply_retention(const DbPool& pool, int64_t job_id, int64_t keep_catalogs, int64_t keep_runs);

}  // namespace kesto::runs_store
