// A job's destination must be its own: a mirror deletes from its store whatever its source lacks,
// and two jobs storing into one folder overwrite each other's copies.
#include <filesystem>
#include <string>

#include "app/jobs/jobs.h"
#include "core/restore.h"
#include "core/scan.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// The folder as the checks resolve it; as written when it cannot be resolved.
fs::path resolved(const std::string& folder) {
  auto path = resolve_destination(folder);
  return path ? *path : fs::path(folder).lexically_normal();
}

std::string refusal(const fs::path& mine, const fs::path& theirs, const std::string& name) {
  const std::string own = " : chaque tâche a besoin d'un dossier de destination à elle seule.";
  if (is_within(mine, theirs) && is_within(theirs, mine)) {
    return "La tâche « " + name + " » sauvegarde déjà dans ce dossier" + own;
  }
  if (is_within(mine, theirs)) {
    return "Ce dossier se trouve dans la destination de la tâche « " + name + " »" + own;
  }
  return "Ce dossier contient la destination de la tâche « " + name + " »" + own;
}

}  // namespace

CommandResult<void> check_destination_not_shared(const DbPool& pool, std::optional<int64_t> own_id,
                                                 const std::string& destination) {
  auto jobs = load_jobs(pool);
  if (!jobs) {
    return tl::unexpected(jobs.error());
  }
  const fs::path mine = resolved(destination);
  for (const BackupJob& job : *jobs) {
    if (own_id && job.id == *own_id) {
      continue;
    }
    const fs::path theirs = resolved(job.destination_path);
    if (is_within(mine, theirs) || is_within(theirs, mine)) {
      return tl::unexpected(CommandError::invalid_input(refusal(mine, theirs, job.name)));
    }
  }
  return {};
}

}  // namespace kesto
