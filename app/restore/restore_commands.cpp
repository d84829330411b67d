// The restore commands: decode the arguments, call the module, encode the answer.
#include "app/app_state.h"
#include "app/restore/restore.h"

namespace kesto {
namespace {

template <typename T>
Json json_list(const std::vector<T>& records, Json (*to_json)(const T&)) {
  Json out = Json::array();
  for (const T& record : records) {
    out.push_back(to_json(record));
  }
  return out;
}

// Nothing when the value is neither absent, null nor a list of texts.
std::optional<std::vector<std::string>> read_texts(const Json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || value->is_null()) {
    return texts;
  }
  if (!value->is_array()) {
    return std::nullopt;
  }
  for (const Json& item : *value) {
    if (!item.is_string()) {
      return std::nullopt;
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

const Json* field(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace

std::optional<RestoreFilesRequest> restore_request_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const Json* run_id = field(value, "run_id");
  const Json* target = field(value, "target_path");
  const Json* verify = field(value, "verify");
  const Json* conflict = field(value, "conflict");
  if (run_id == nullptr || !run_id->is_number_integer() ||
      (run_id->is_number_unsigned() && run_id->get<uint64_t>() > INT64_MAX) || target == nullptr ||
      !target->is_string() || (verify != nullptr && !verify->is_boolean()) ||
      (conflict != nullptr && !conflict->is_string())) {
    return std::nullopt;
  }
  auto file_paths = read_texts(field(value, "file_paths"));
  if (!file_paths) {
    return std::nullopt;
  }
  RestoreFilesRequest request;
  request.run_id = run_id->get<int64_t>();
  request.target_path = target->get<std::string>();
  request.file_paths = std::move(*file_paths);
  if (verify != nullptr) {
    request.verify = verify->get<bool>();
  }
  if (conflict != nullptr) {
    request.conflict = conflict->get<std::string>();
  }
  return request;
}

CommandResult<Json> cmd_list_restore_points(AppState& state, const Args& args) {
  return list_restore_points(state.db, args.optional_i64("jobId"), args.optional_u32("limit"),
                             args.optional_u32("offset"))
      .map([](const auto& points) { return json_list(points, restore_point_json); });
}

CommandResult<Json> cmd_list_restore_files(AppState& state, const Args& args) {
  return list_restore_files(state.db, args.i64("runId"), args.optional_string("search"),
                            args.optional_u32("limit"), args.optional_u32("offset"))
      .map([](const auto& files) { return json_list(files, restore_file_json); });
}

CommandResult<Json> cmd_list_restore_runs(AppState& state, const Args& args) {
  return list_restore_runs(state.db, args.optional_u32("limit")).map([](const auto& runs) {
    return json_list(runs, restore_run_json);
  });
}

CommandResult<Json> cmd_restore_files(AppState& state, const Args& args) {
  return restore_files(state, args.record("payload", restore_request_from_json))
      .map(restore_run_json);
}

CommandResult<Json> cmd_verify_restore_point(AppState& state, const Args& args) {
  return verify_restore_point(state, args.i64("runId")).map(verification_report_json);
}

}  // namespace kesto
