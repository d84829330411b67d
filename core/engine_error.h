// Errors of the backup engine and the list of per-file failures of one run.
//
// An EngineError is a value: the reason a backup, a restore or a path check ended early, with the
// data it carries and a French technical text. to_error_record() turns it into the code, the
// user-facing French message and the detail that the application shows; every caller uses that
// one table. FailureLog collects the per-file failures that do not end a run; it is written from
// the engine's worker thread and read by the caller, and is safe for concurrent use.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace kesto {

struct EngineError {
  // The source folder as the job holds it does not exist (links followed).
  struct SourceNotFound {
    std::filesystem::path source;
    bool operator==(const SourceNotFound&) const = default;
  };
  struct SourceNotDirectory {
    std::filesystem::path source;
    bool operator==(const SourceNotDirectory&) const = default;
  };
  struct DestinationNotDirectory {
    std::filesystem::path destination;
    bool operator==(const DestinationNotDirectory&) const = default;
  };
  // Both paths resolved.
  struct DestinationInsideSource {
    std::filesystem::path source;
    std::filesystem::path destination;
    bool operator==(const DestinationInsideSource&) const = default;
  };
  struct SourceInsideDestination {
    std::filesystem::path source;
    std::filesystem::path destination;
    bool operator==(const SourceInsideDestination&) const = default;
  };
  struct SameSourceAndDestination {
    std::filesystem::path source;
    bool operator==(const SameSourceAndDestination&) const = default;
  };
  // A mirror run found no file where the base catalogue knew known_files.
  struct SourceUnexpectedlyEmpty {
    uint64_t known_files = 0;
    bool operator==(const SourceUnexpectedlyEmpty&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // Reading or writing failed in a way that ends the whole run: the medium is full, read-only,
  // gone or failing, or refuses access where the run cannot go on without it.
  struct Io {
    // Which folder of a backup path lies in: the message names its disk.
    enum class Side { unknown, source, destination };
    std::filesystem::path path;
    std::error_code error;
    Side side = Side::unknown;
    // The disk or share under path stopped answering during the run (its driver ended, it was
    // unplugged or unmounted) although error alone does not tell it (an input/output error).
    bool disconnected = false;
    bool operator==(const Io&) const = default;
  };
  // The folder (as the job holds it) is not on the volume that the job's last successful run
  // found there: an unplugged disk leaves its bare mount point on the system disk. destination
  // tells which of the two folders.
  struct VolumeChanged {
    bool destination = true;
    std::filesystem::path path;
    bool operator==(const VolumeChanged&) const = default;
  };
  // A mirror run would delete `count` of the `held` files that the job holds; nothing was deleted.
  struct MassDeletion {
    uint64_t count = 0;
    uint64_t held = 0;
    bool operator==(const MassDeletion&) const = default;
  };

  using Variant =
      std::variant<SourceNotFound, SourceNotDirectory, DestinationNotDirectory,
                   DestinationInsideSource, SourceInsideDestination, SameSourceAndDestination,
                   SourceUnexpectedlyEmpty, Cancelled, Io, VolumeChanged, MassDeletion>;

  template <typename V>
  requires std::constructible_from<Variant, V> EngineError(V v)
      : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const EngineError&) const = default;

  Variant value;
};

// The French technical text, for instance "le dossier source est introuvable: /media/usb/photos".
// Paths are shown as UTF-8 text, invalid bytes replaced.
std::string technical_text(const EngineError& error);

// The error record that the application hands to the user: a stable code, a French message and,
// when there is one, a technical detail.
struct ErrorRecord {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  bool operator==(const ErrorRecord&) const = default;
};

// Code and message from the engine-error table, the technical text as detail. An Io error keeps
// the code "io" and its message tells the cause (a full, read-only or disconnected disk, access
// refused, another input/output error) and names the disk of its side. Never fails.
ErrorRecord to_error_record(const EngineError& error);

// The failures of one run that do not end it: at most 200 formatted lines, then only a count.
// Written from the worker thread, read by the caller once the worker is done (or at any time: the
// readers take copies).
class FailureLog {
 public:
  static constexpr size_t kMaxMessages = 200;

  enum class Wording {
    backup,   // "Fichier non sauvegardé : {} ({})"
    restore,  // "Non restauré : {} ({})"
  };

  explicit FailureLog(Wording wording = Wording::backup) : wording_(wording) {}
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // Adds one line naming subject (a path as text, possibly empty) and the error's text, or counts
  // it in overflow() once 200 lines are held. A failure that cannot be recorded (the lock cannot
  // be taken, memory runs out) is dropped: losing a log line must never stop a backup.
  void record(std::string_view subject, std::string_view error) noexcept;

  std::vector<std::string> messages() const;
  // The subjects of the lines held, in the order recorded (the overflow keeps none).
  std::vector<std::string> subjects() const;
  uint64_t overflow() const { return overflow_.load(); }
  // Lines plus overflow: every failure recorded so far.
  uint64_t total() const;

 private:
  const Wording wording_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> subjects_;
  std::atomic<uint64_t> overflow_{0};
};

}  // namespace kesto
