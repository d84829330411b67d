// The one-time import of the accounts of the earlier browser-only version. Their digests are kept
// as they are and checked as legacy verifiers until the first successful sign-in upgrades them.
#include "app/app_state.h"
#include "app/db/query.h"
#include "app/logs/logs.h"
#include "app/text.h"
#include "app/users/users.h"
#include "app/users/users_store_internal.h"

namespace kesto {
namespace {

constexpr std::string_view kInsertLegacyUser =
    "INSERT INTO local_users (id, username, display_name, email, role, avatar_color, "
    "password_hash, salt, created_at, last_login_at, password_algo, is_initial_admin, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'legacy-sha256', ?, ?) "
    "ON CONFLICT (username) DO NOTHING";

constexpr std::string_view kPromote =
    "UPDATE local_users SET role = 'admin', is_initial_admin = 1, updated_at = ? WHERE id = ?";

// An account added by the import.
struct Imported {
  std::string id;
  std::string username;
};

// The elements left out, told in one line however many there are: a list of tens of thousands
// of refused elements must not flood the log.
class Skipped {
 public:
  void add(const std::string& username, std::string_view reason) {
    if (named_.size() < kNamed) {
      // An identifier refused for its length is cut, so that the line stays readable.
      named_.push_back("« " + cut(username) + " » (" + std::string(reason) + ")");
    }
    count_ += 1;
  }

  void log(const DbPool& pool) const {
    if (count_ == 0) {
      return;
    }
    std::string line =
        std::to_string(count_) + " compte(s) non repris depuis la version précédente : ";
    for (size_t i = 0; i < named_.size(); ++i) {
      line += (i == 0 ? "" : ", ") + named_[i];
    }
    if (count_ > named_.size()) {
      line += " et " + std::to_string(count_ - named_.size()) + " autre(s)";
    }
    write_log(pool, std::nullopt, std::nullopt, log_level::kWarning, line + ".");
  }

 private:
  static constexpr size_t kNamed = 5;
  static constexpr size_t kNameBytes = 80;

  static std::string cut(const std::string& text) {
    if (text.size() <= kNameBytes) {
      return text;
    }
    size_t end = kNameBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    return text.substr(0, end) + "…";
  }

  std::vector<std::string> named_;
  uint64_t count_ = 0;
};

// Inserts one element at position `index`; answers the new row's id, nothing when the identifier
// was already there.
CommandResult<std::optional<std::string>> insert_legacy(const DbPool& pool, const LegacyUser& user,
                                                        const std::string& username, size_t index) {
  auto id = users_store::new_user_id();
  if (!id) {
    return tl::unexpected(id.error());
  }
  const std::string now = now_timestamp();
  return execute(pool, kInsertLegacyUser, *id, username, trim_unicode(user.display_name),
                 user.email, user.role ? read_role(*user.role) : std::string("admin"),
                 user.avatar_color.value_or(std::string(avatar_color(static_cast<int64_t>(index)))),
                 user.password_hash, user.salt, user.created_at.value_or(now), user.last_login_at,
                 index == 0 ? 1 : 0, now)
      .map([&](int64_t inserted) {
        return inserted == 1 ? std::optional(std::move(*id)) : std::nullopt;
      });
}

// Imports one element, or writes why it was skipped.
CommandResult<std::optional<Imported>> import_one(const DbPool& pool, const LegacyUser& user,
                                                  size_t index, Skipped& skipped) {
  auto username = normalize_username(user.username);
  if (!username) {
    skipped.add(trim_unicode(user.username), "identifiant refusé");
    return std::nullopt;
  }
  if (trim_unicode(user.password_hash).empty()) {
    skipped.add(*username, "mot de passe manquant");
    return std::nullopt;
  }
  auto inserted = insert_legacy(pool, user, *username, index);
  if (!inserted) {
    return tl::unexpected(inserted.error());
  }
  if (!*inserted) {
    skipped.add(*username, "identifiant déjà repris");
    return std::nullopt;
  }
  return Imported{std::move(**inserted), std::move(*username)};
}

// An installation must keep an administrator: when none was imported, the first imported account
// becomes one, and the initial one.
CommandResult<void> ensure_admin(const DbPool& pool, const Imported& first) {
  auto admins = users_store::count_admins(pool);
  if (!admins) {
    return tl::unexpected(admins.error());
  }
  if (*admins > 0) {
    return {};
  }
  if (auto promoted = execute(pool, kPromote, now_timestamp(), first.id); !promoted) {
    return tl::unexpected(promoted.error());
  }
  write_log(
      pool, std::nullopt, std::nullopt, log_level::kInfo,
      "Compte « " + first.username + " » nommé administrateur : aucun compte repris ne l'était.");
  return {};
}

}  // namespace

CommandResult<int64_t> import_legacy_users(AppState& state, const std::vector<LegacyUser>& users) {
  auto existing = users_store::count_users(state.db);
  if (!existing) {
    return tl::unexpected(existing.error());
  }
  if (*existing > 0) {
    return 0;
  }
  int64_t count = 0;
  std::optional<Imported> first;
  Skipped skipped;
  for (size_t i = 0; i < users.size(); ++i) {
    auto imported = import_one(state.db, users[i], i, skipped);
    if (!imported) {
      skipped.log(state.db);
      return tl::unexpected(imported.error());
    }
    if (*imported) {
      ++count;
      if (!first) {
        first = std::move(*imported);
      }
    }
  }
  skipped.log(state.db);
  if (count == 0) {
    return 0;
  }
  if (auto managed = ensure_admin(state.db, *first); !managed) {
    return tl::unexpected(managed.error());
  }
  write_log(state.db, std::nullopt, std::nullopt, log_level::kInfo,
            std::to_string(count) +
                " compte(s) repris depuis la version précédente. Leur mot de passe sera sécurisé "
                "à la prochaine connexion.");
  return count;
}

}  // namespace kesto
