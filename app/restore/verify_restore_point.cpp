// Verifying a restore point: every stored copy read and compared with its catalogued digest, one
// log line with the counts.
#include <filesystem>

#include "app/app_state.h"
#include "app/destinations/destinations.h"
#include "app/jobs/jobs.h"
#include "app/logs/logs.h"
#include "app/restore/restore.h"
#include "app/restore/restore_store_internal.h"
#include "app/runs/job_disks.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// verify_entries on the calling thread, which is already a blocking-pool thread (the command's).
// Nothing when it did not return.
std::optional<VerificationReport> run_verification(const fs::path& store_root, int64_t run_id,
                                                   const std::vector<RestoreEntry>& entries,
                                                   const std::atomic<bool>& stop) {
  try {
    return verify_entries(store_root, run_id, entries, stop);
  } catch (...) {
    return std::nullopt;
  }
}

void log_report(const DbPool& pool, int64_t job_id, const VerificationReport& report) {
  const bool whole = report.missing == 0 && report.corrupted == 0;
  write_log(pool, job_id, report.run_id, whole ? log_level::kSuccess : log_level::kWarning,
            "Vérification : " + std::to_string(report.intact) + " intact(s), " +
                std::to_string(report.missing) + " manquant(s), " +
                std::to_string(report.corrupted) + " altéré(s) sur " +
                std::to_string(report.checked) + " fichier(s)." +
                (report.replaced == 0 ? std::string()
                                      : " Dont " + std::to_string(report.replaced) +
                                            " remplacé(s) depuis par une version plus récente."));
}

}  // namespace

CommandResult<VerificationReport> verify_restore_point(AppState& state, int64_t run_id) {
  const auto loaded = restore_store::load_job_of_run(state.db, run_id);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  // The job's folders follow its disk when it came back elsewhere.
  const BackupJob job = locate_job_disks(state, *loaded).job;
  // Asked with a time limit: a share that stopped answering is unavailable, not a stalled call.
  if (!folder_available(job.destination_path, std::nullopt)) {
    return tl::unexpected(CommandError{
        "destination_unavailable", "Le support de sauvegarde n'est pas accessible.", std::nullopt});
  }
  const auto entries = restore_store::read_entries(state.db, run_id);
  if (!entries) {
    return tl::unexpected(entries.error());
  }
  const Verifications::Flag stop = state.verifications.begin(run_id);
  auto report = run_verification(job.destination_path, run_id, *entries, *stop);
  state.verifications.end(run_id, stop);
  if (!report) {
    return tl::unexpected(CommandError::internal("La vérification s'est interrompue."));
  }
  if (stop->load()) {
    return tl::unexpected(CommandError{
        "canceled", "Vérification abandonnée : une nouvelle vérification de ce point a commencé.",
        std::nullopt});
  }
  log_report(state.db, job.id, *report);
  return std::move(*report);
}

}  // namespace kesto
