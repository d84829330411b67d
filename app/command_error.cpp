/*
 * Builds command errors from a fixed code and a caller's message, from a database error or from an
 * engine record, and renders them as JSON or as a single text.
 */
#include "app/command_error.h"

#include "app/db/db.h"
#include "core/engine_error.h"

namespace kesto {

CommandError CommandError::invalid_input(std::string message) {
  return {"invalid_input", std::move(message), std::nullopt};
}
CommandError CommandError::not_found(std::string message) {
  return {"not_found", std::move(message), std::nullopt};
}
CommandError CommandError::conflict(std::string message) {
  return {"conflict", std::move(message), std::nullopt};
}
CommandError CommandError::internal(std::string message) {
  return {"internal", std::move(message), std::nullopt};
}

CommandError CommandError::database(const DbError& error) {
  // The user gets one fixed sentence, while the database's own text goes into the detail and so
  // still reaches both renderings.
  return {"database", "La base de données locale a refusé l'opération.", error.text};
}

CommandError CommandError::unusable_lock(std::string_view lock_name) {
  return {
      "internal",
      "l'état interne « " + std::string(lock_name) + " » est corrompu, redémarrez l'application",
      std::nullopt};
}

CommandError CommandError::from_record(const ErrorRecord& record) {
  return {record.code, record.message, record.detail};
}

Json CommandError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  // Without a detail the key is left out rather than written as null.
  if (detail) {
    out["detail"] = *detail;
  }
  return out;
}

std::string CommandError::log_text() const {
  return detail ? message + " (" + *detail + ")" : message;
}

}  // namespace kesto
