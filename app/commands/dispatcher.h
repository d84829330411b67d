// The command interface: one table of named commands (JSON arguments in, JSON answer or error
// record out) and the dispatcher that every shell hands its requests to. A command runs on the
// async runtime; commands marked blocking run on the blocking pool instead, since they wait for
// long file work or for folders that may not answer at once (a hung share). Safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/command_error.h"
#include "app/commands/command.h"
#include "app/json.h"

namespace kesto {

struct AppState;

// Every command, a line each, with the right it needs.
std::span<const CommandSpec> command_table();

// The reserved argument that carries the caller's session token. The dispatcher takes it out of
// the argument object before the command reads its own arguments.
inline constexpr const char* kSessionTokenKey = "sessionToken";

// What the shell receives for one request.
struct CommandOutcome {
  enum class Kind { answer, error, refusal };
  Kind kind;
  // The answer, the error record, or the refusal text (a JSON string).
  Json body;
};

// Argument texts whose arrays and objects nest deeper than this are refused unread.
inline constexpr int kMaxArgumentNesting = 64;

class Dispatcher {
 public:
  explicit Dispatcher(AppState& state) : state_(state) {}

  // Decodes `arguments` (JSON text of an object; empty text means no argument), checks the
  // caller's session against the command's right, runs the command and calls `done` once with
  // the outcome, on a runtime or blocking-pool thread; a refusal may be answered on the calling
  // thread.
  void dispatch(std::string_view name, std::string_view arguments,
                std::function<void(CommandOutcome)> done);

  // The same, waiting for the outcome.
  CommandOutcome dispatch_and_wait(std::string_view name, std::string_view arguments);

 private:
  AppState& state_;
};

// Runs one command on the calling thread (used by the dispatcher and by tests).
CommandOutcome run_command(AppState& state, const CommandSpec& command, const Json& arguments);

}  // namespace kesto
