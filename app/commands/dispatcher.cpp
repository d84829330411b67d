/*
 * Carries a command from its name and JSON text to one outcome. The name is looked up, the text is
 * checked for depth and parsed, and the session token is taken out, all on the caller's thread,
 * where a failure calls done at once with a refusal. What remains becomes a runtime task that
 * first checks the caller's right and then runs the handler. The waiting form wraps the same path
 * in a promise.
 */
#include "app/commands/dispatcher.h"

#include <future>

#include "app/app_state.h"

namespace kesto {
namespace {

CommandOutcome refusal(std::string text) {
  return {CommandOutcome::Kind::refusal, Json(std::move(text))};
}

// Whether arrays and objects in `text` nest deeper than `limit` (brackets inside strings aside).
// Checked before parsing: serialising a value recurses once per level, so a deep enough argument
// would overflow the stack of whichever thread writes it.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A character after a backslash is skipped, so in "a\"[" the inner quote doesn't end the
      // string and the bracket isn't counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, the text [[[ stops at its third bracket, while [[],[]] passes because
      // closing brackets give their level back.
      if (++depth > limit) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

// Takes the session token out of the argument object; refuses a token that is not a text.
bool take_session_token(Json& object, std::optional<std::string>& token) {
  const auto found = object.find(kSessionTokenKey);
  if (found == object.end()) {
    return true;
  }
  if (found->is_string()) {
    token = found->get<std::string>();
  } else if (!found->is_null()) {
    return false;
  }
  // Removed even when null, so the handler's arguments no longer hold the token; null then counts
  // as no token.
  object.erase(found);
  return true;
}

}  // namespace

CommandOutcome run_command(AppState& state, const CommandSpec& command, const Json& arguments) {
  try {
    auto result = command.handler(state, Args(arguments));
    if (result) {
      return {CommandOutcome::Kind::answer, std::move(*result)};
    }
    // An error the handler returns keeps its own code; refusals come only from ArgumentError.
    return {CommandOutcome::Kind::error, result.error().to_json()};
  } catch (const ArgumentError& error) {
    // ArgumentError doesn't derive from std::exception, so the handler below would not catch it.
    return refusal(error.text);
  } catch (const std::exception& error) {
    CommandError internal =
        CommandError::internal("La commande s'est interrompue de façon inattendue.");
    // The exception's text goes into the detail, leaving the user a fixed message.
    internal.detail = error.what();
    return {CommandOutcome::Kind::error, internal.to_json()};
  }
}

void Dispatcher::dispatch(std::string_view name, std::string_view arguments,
                          std::function<void(CommandOutcome)> done) {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) {
    done(refusal("commande inconnue : " + std::string(name)));
    return;
  }
  Json object = Json::object();
  // Blank text and a literal null both leave the empty object, so commands without arguments
  // accept either.
  if (arguments.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    if (nests_deeper_than(arguments, kMaxArgumentNesting)) {
      done(refusal("arguments illisibles : plus de " + std::to_string(kMaxArgumentNesting) +
                   " niveaux d'imbrication"));
      return;
    }
    std::string reason;
    auto parsed = parse_json_strict(arguments, &reason);
    if (!parsed) {
      done(refusal("arguments illisibles : " + reason));
      return;
    }
    if (!parsed->is_object() && !parsed->is_null()) {
      done(refusal("arguments illisibles : un objet JSON est attendu"));
      return;
    }
    if (parsed->is_object()) {
      object = std::move(*parsed);
    }
  }
  std::optional<std::string> token;
  if (!take_session_token(object, token)) {
    done(refusal(std::string("argument « ") + kSessionTokenKey + " » invalide : texte attendu"));
    return;
  }
  // The task owns the arguments, token and callback, since the string views may be gone when it
  // runs. It keeps a bare this, so the dispatcher must outlive its queued tasks.
  auto task = [this, command, object = std::move(object), token = std::move(token),
               done = std::move(done)] {
    // Checked before any argument is read: a caller without the right gets this error even if a
    // key is missing.
    if (auto allowed = authorize(state_, command->right, token); !allowed) {
      done({CommandOutcome::Kind::error, allowed.error().to_json()});
      return;
    }
    done(run_command(state_, *command, object));
  };
  if (command->blocking) {
    state_.runtime.spawn_blocking(std::move(task));
  } else {
    state_.runtime.spawn(std::move(task));
  }
}

CommandOutcome Dispatcher::dispatch_and_wait(std::string_view name, std::string_view arguments) {
  // Shared because std::function needs a copyable callback and a promise can only be moved.
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  dispatch(name, arguments,
           [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

}  // namespace kesto
