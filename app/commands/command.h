// The command record: what one line of the command table holds. A handler receives the argument
// object through Args (args.h) and answers JSON or an error record; the table builds each line
// from a handler typed by its own argument record and answer (command_table.cpp), so that the
// screens' types of every command come from the same line.
#pragma once

#include <string>
#include <string_view>

#include "app/command_error.h"
#include "app/commands/args.h"
#include "app/json.h"
#include "app/users/right.h"

namespace kesto {

struct AppState;

namespace codec {
class Declarations;
}  // namespace codec

using CommandHandler = CommandResult<Json> (*)(AppState& state, const Args& args);

// Which of a command's types a CommandTypes function writes.
enum class CommandPart { arguments, answer };

// The TypeScript type of a command's arguments or answer; the records it holds are declared on
// the way.
using CommandTypes = std::string (*)(codec::Declarations& declarations, CommandPart part);

struct CommandSpec {
  std::string_view name;
  CommandHandler handler;
  // What the caller needs once an account exists.
  Right right = Right::administer;
  bool blocking = false;
  CommandTypes types = nullptr;
};

}  // namespace kesto
