// For the account tests: a TestApp whose calls carry the session of the account it last signed
// in as, the way the screens send theirs once an account exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/tests/test_support.h"

namespace kesto::testing {

// `arguments` with the session token added, when there is one and they carry none of their own.
inline Json with_session(Json arguments, const std::optional<std::string>& token) {
  if (token && !arguments.contains(kSessionTokenKey)) {
    arguments[kSessionTokenKey] = *token;
  }
  return arguments;
}

class SessionApp : public TestApp {
 public:
  // Signs in; later calls carry the new session. The test fails (and the session is dropped)
  // when the sign-in is refused. Answers the login answer.
  Json sign_in(const std::string& username, const std::string& secret) {
    const CommandOutcome outcome =
        TestApp::call("login", {{"payload", {{"username", username}, {"secret", secret}}}});
    token_.reset();
    if (outcome.kind != CommandOutcome::Kind::answer) {
      ADD_FAILURE() << "sign-in of " << username << " refused: " << outcome.body.dump();
      return nullptr;
    }
    token_ = outcome.body["session_token"].get<std::string>();
    return outcome.body;
  }
  void drop_session() { token_.reset(); }
  const std::optional<std::string>& token() const { return token_; }

  CommandOutcome call(std::string_view name, const Json& arguments = Json::object()) {
    return TestApp::call(name, with_session(arguments, token_));
  }
  Json answer(std::string_view name, const Json& arguments = Json::object()) {
    return TestApp::answer(name, with_session(arguments, token_));
  }

 private:
  std::optional<std::string> token_;
};

}  // namespace kesto::testing
