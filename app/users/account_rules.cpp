// The rules on identifiers, codes, roles and avatar colours.
// ICU's UTF-8 iteration macros are written with C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "app/text.h"
#include "app/users/users.h"

namespace kesto {
namespace {

constexpr size_t kMaxUsernameLength = 64;
constexpr size_t kMinCodeLength = 4;

constexpr std::array<std::string_view, 7> kAvatarColors = {
    "bg-cyan-500",  "bg-emerald-500", "bg-indigo-500", "bg-violet-500",
    "bg-amber-500", "bg-rose-500",    "bg-sky-500",
};

// The letter and digit tests cover all of Unicode, so é passes as one code point, while a separate
// combining accent is refused because it is a mark, not a letter.
bool allowed_in_username(UChar32 c) {
  return c == '.' || c == '-' || c == '_' || u_isalpha(c) || u_isdigit(c);
}

bool only_allowed_characters(std::string_view text) {
  const char* bytes = text.data();
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !allowed_in_username(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Cleans first, then checks, so the rules apply to the very text that is returned: " Alice " gives
// "alice".
CommandResult<std::string> normalize_username(std::string_view username) {
  std::string normalized = to_lower_unicode(trim_unicode(username));
  if (normalized.empty()) {
    return tl::unexpected(CommandError::invalid_input("Choisissez un identifiant."));
  }
  // Counts characters, not bytes: 64 times é is 128 bytes and still fits.
  if (count_characters(normalized) > kMaxUsernameLength) {
    return tl::unexpected(
        CommandError::invalid_input("L'identifiant est trop long (64 caractères maximum)."));
  }
  if (!only_allowed_characters(normalized)) {
    return tl::unexpected(
        CommandError::invalid_input("L'identifiant ne peut contenir que des lettres, des chiffres, "
                                    "un point, un tiret ou un souligné."));
  }
  return normalized;
}

CommandResult<void> check_code_length(std::string_view secret) {
  // Spaces around the code don't count towards its length: " abc " has three characters and is
  // refused.
  if (count_characters(trim_unicode(secret)) < kMinCodeLength) {
    return tl::unexpected(CommandError::invalid_input(
        "Le code doit contenir au moins " + std::to_string(kMinCodeLength) + " caractères."));
  }
  return {};
}

// Any text that is not a known role falls back to viewer, the lowest one, rather than to an error.
std::string read_role(std::string_view role) {
  std::string read = ascii_lower(trim_unicode(role));
  if (read == "admin" || read == "operator") {
    return read;
  }
  return "viewer";
}

std::string_view avatar_color(int64_t index) {
  const auto size = static_cast<int64_t>(kAvatarColors.size());
  // The remainder of a negative number is negative in C++, so the size is added before a second
  // remainder: -1 gives -1, then 6, the last colour; 7 gives 0, the first.
  return kAvatarColors[static_cast<size_t>(((index % size) + size) % size)];
}

}  // namespace kesto
