// Code verifiers (Argon2id PHC strings, legacy SHA-256 digests) and the lock-out schedule.
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "app/text.h"
#include "app/users/users.h"

namespace kesto {
namespace {

// Turns secrets into stored verifiers, checks secrets against them and works out how long repeated
// failures lock. Verifiers made by hash_secret are checked by verify_argon2id; is_legacy_verifier
// picks out the stored values meant for verify_legacy, which recomputes legacy_digest and
// compares. lock_duration derives a length from a failure count, while lock_end interprets a
// stored end time. Nothing here keeps state between calls.
constexpr uint32_t kArgonIterations = 2;
constexpr uint32_t kArgonMemoryKib = 19456;
constexpr uint32_t kArgonParallelism = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kOutputBytes = 32;

constexpr std::string_view kLegacySuffix = ":pilor-gandem-wosk";
constexpr size_t kLegacyDigestLength = 64;
constexpr int64_t kFailuresBeforeLock = 4;
constexpr std::chrono::seconds kFirstLock{30};

tl::unexpected<CommandError> hashing_failed(std::string detail) {
  CommandError error = CommandError::internal("Impossible de sécuriser ce mot de passe.");
  error.detail = std::move(detail);
  return tl::unexpected(std::move(error));
}

std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

CommandResult<std::string> hash_secret(std::string_view secret) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return hashing_failed("générateur aléatoire indisponible");
  }
  // argon2_encodedlen counts the terminating NUL, so the find below has one to stop at when the
  // buffer is cut to its text.
  std::string encoded(argon2_encodedlen(kArgonIterations, kArgonMemoryKib, kArgonParallelism,
                                        kSaltBytes, kOutputBytes, Argon2_id),
                      '\0');
  const int result = argon2id_hash_encoded(kArgonIterations, kArgonMemoryKib, kArgonParallelism,
                                           secret.data(), secret.size(), salt.data(), salt.size(),
                                           kOutputBytes, encoded.data(), encoded.size());
  if (result != ARGON2_OK) {
    return hashing_failed(argon2_error_message(result));
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// Cost parameters and salt are read from phc itself, so changing the constants above leaves
// existing verifiers usable. A malformed string gives false, just as a wrong secret does.
bool verify_argon2id(std::string_view secret, const std::string& phc) {
  return argon2id_verify(phc.c_str(), secret.data(), secret.size()) == ARGON2_OK;
}

std::string legacy_digest(std::string_view salt, std::string_view secret) {
  const std::string text =
      std::string(salt) + ":" + trim_unicode(secret) + std::string(kLegacySuffix);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};  // matches no stored digest
  }
  return to_hex(digest.data(), size);
}

bool verify_legacy(std::string_view secret, std::string_view salt, std::string_view stored) {
  const std::string computed = legacy_digest(salt, secret);
  // Without the empty check, a failed digest would match an empty stored value. The sizes must
  // agree first because CRYPTO_memcmp reads stored.size() bytes from both sides.
  return !computed.empty() && computed.size() == stored.size() &&
         CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

bool is_legacy_verifier(std::string_view algo, std::string_view stored) {
  if (algo == "legacy-sha256") {
    return true;
  }
  // A PHC string contains '$', so it cannot pass this test.
  return stored.size() == kLegacyDigestLength &&
         std::all_of(stored.begin(), stored.end(), is_hex_digit);
}

std::optional<std::chrono::seconds> lock_duration(int64_t failures) {
  if (failures <= kFailuresBeforeLock) {
    return std::nullopt;
  }
  // Four failures give no lock, the fifth 30 seconds, the sixth 60 and the seventh 120, as far as
  // kLongestLock allows. Capping the exponent at 10 keeps the shift defined for huge counts.
  const int64_t doublings = std::min<int64_t>(failures - kFailuresBeforeLock - 1, 10);
  return std::min(kFirstLock * (int64_t{1} << doublings), kLongestLock);
}

std::optional<Instant> lock_end(const std::optional<std::string>& locked_until, Instant now) {
  if (!locked_until) {
    return std::nullopt;
  }
  const auto end = parse_timestamp(*locked_until);
  if (!end || *end <= now) {
    return std::nullopt;
  }
  // A stored end far in the future is cut to kLongestLock from now.
  return std::min(*end, now + kLongestLock);
}

}  // namespace kesto
