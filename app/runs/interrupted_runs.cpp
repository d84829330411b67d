// Runs and restores that a crash or a kill left "running" for ever: ended as failed at start-up,
// before the scheduler or a command can start anything, each with a warning line in the log.
#include <algorithm>
#include <string>
#include <vector>

#include "app/db/query.h"
#include "app/logs/logs.h"
#include "app/restore/restore.h"
#include "app/runs/runs.h"
#include "core/timestamp.h"

namespace kesto {
namespace {

constexpr std::string_view kInterrupted = "Interrompue : l'application s'est arrêtée avant la fin.";

constexpr std::string_view kEndRuns =
    "UPDATE backup_runs SET status = 'failed', finished_at = ?1, error_message = ?2 "
    "WHERE status = 'running' RETURNING id, job_id";

constexpr std::string_view kEndRestores =
    "UPDATE restore_runs SET status = 'failed', finished_at = ?1, error_message = ?2 "
    "WHERE status = 'running' RETURNING id, job_id";

struct Ended {
  int64_t id = 0;
  std::optional<int64_t> job_id;
};

std::vector<Ended> end_running_rows(const DbPool& pool, std::string_view sql) {
  const auto decode = [](Row& row) { return Ended{row.i64(), row.optional_i64()}; };
  return query_all(pool, sql, decode, now_timestamp(), kInterrupted).value_or(std::vector<Ended>{});
}

}  // namespace

void end_interrupted_runs(const DbPool& pool) {
  for (const Ended& run : end_running_rows(pool, kEndRuns)) {
    write_log(pool, run.job_id, run.id, log_level::kWarning,
              "Sauvegarde n°" + std::to_string(run.id) + " " + std::string(kInterrupted));
  }
  const std::vector<Ended> restores = end_running_rows(pool, kEndRestores);
  for (const Ended& restore : restores) {
    write_log(pool, restore.job_id, std::nullopt, log_level::kWarning,
              "Restauration n°" + std::to_string(restore.id) + " " + std::string(kInterrupted));
  }
  // After the rows: a restore that a kill stopped left its temporary files in the user's folder.
  for (const RestoreLeftovers& leftovers : remove_restore_leftovers(data_folder(pool))) {
    if (leftovers.files_removed == 0) {
      continue;
    }
    const auto ended = std::find_if(restores.begin(), restores.end(), [&](const Ended& restore) {
      return restore.id == leftovers.restore_id;
    });
    write_log(pool, ended != restores.end() ? ended->job_id : std::nullopt, std::nullopt,
              log_level::kWarning,
              "Restauration n°" + std::to_string(leftovers.restore_id) + " : " +
                  std::to_string(leftovers.files_removed) +
                  " fichier(s) temporaire(s) laissé(s) par l'arrêt supprimé(s).");
  }
}

}  // namespace kesto
