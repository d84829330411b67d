/*
 * Turns an EngineError into the record shown to the user, and collects the failures of single
 * items while a run goes on. to_error_record() picks a table row by the index of the error's
 * variant, fills in its value, and adds the technical sentence from technical_text(). An Io error
 * takes another path: its cause and its side together select the message. FailureLog is separate
 * from these tables and shares its lists between threads under one mutex, storing lines up to a
 * limit and only counting those beyond it.
 */
#include "core/engine_error.h"

#include <array>
#include <cerrno>

#include "core/text_internal.h"

namespace kesto {
namespace {

using internal::fill;

// Paths are raw bytes on Linux and need not be valid UTF-8, so they are converted before they
// enter a message. The result is for display and must not be used to open the file again.
std::string shown(const std::filesystem::path& path) {
  return internal::utf8_lossy(path.native());
}

// Visitor for std::visit, which needs an overload for every alternative: a variant added to
// EngineError does not compile until it has its sentence here.
struct TechnicalText {
  std::string operator()(const EngineError::SourceNotFound& e) const {
    return fill("le dossier source est introuvable: {}", {shown(e.source)});
  }
  std::string operator()(const EngineError::SourceNotDirectory& e) const {
    return fill("le chemin source n'est pas un dossier: {}", {shown(e.source)});
  }
  std::string operator()(const EngineError::DestinationNotDirectory& e) const {
    return fill("le chemin de destination existe mais n'est pas un dossier: {}",
                {shown(e.destination)});
  }
  std::string operator()(const EngineError::DestinationInsideSource& e) const {
    return fill("la destination {} est située à l'intérieur de la source {}",
                {shown(e.destination), shown(e.source)});
  }
  std::string operator()(const EngineError::SourceInsideDestination& e) const {
    return fill("la source {} est située à l'intérieur de la destination {}",
                {shown(e.source), shown(e.destination)});
  }
  std::string operator()(const EngineError::SameSourceAndDestination& e) const {
    return fill("la source et la destination désignent le même dossier: {}", {shown(e.source)});
  }
  std::string operator()(const EngineError::SourceUnexpectedlyEmpty& e) const {
    return fill(
        "la source ne contient aucun fichier alors que {} étaient connus: vérifiez que le disque "
        "ou le partage réseau est bien monté",
        {std::to_string(e.known_files)});
  }
  std::string operator()(const EngineError::Cancelled&) const { return "sauvegarde annulée"; }
  std::string operator()(const EngineError::Io& e) const {
    return fill("erreur d'entrée/sortie sur {}: {}", {shown(e.path), e.error.message()});
  }
  std::string operator()(const EngineError::VolumeChanged& e) const {
    // The flag tells which side moved to another volume; the path is filled into either sentence
    // in the same way.
    return fill(e.destination
                    ? "la destination {} n'est plus sur le volume de la dernière sauvegarde"
                    : "la source {} n'est plus sur le volume de la dernière sauvegarde",
                {shown(e.path)});
  }
  std::string operator()(const EngineError::MassDeletion& e) const {
    return fill("suppression de {} fichier(s) sur {} refusée sans confirmation",
                {std::to_string(e.count), std::to_string(e.held)});
  }
};

// What an Io error says when neither its cause nor its side is known.
constexpr std::string_view kIoText = "Lecture ou écriture impossible pendant la sauvegarde.";

// The user-facing table, one row per variant in the order of EngineError::Variant. "{}" takes the
// value that placeholder() gives for the variant; an Io error takes its message from kIoMessages.
struct MappingRow {
  // Copied unchanged into the ErrorRecord, never passed through fill().
  std::string_view code;
  std::string_view message;
};
// Rows are found by position alone, so reordering the variants means reordering the rows. The
// compiler rejects a row too many but not one too few: the missing one would be a row of empty
// texts.
constexpr std::array<MappingRow, std::variant_size_v<EngineError::Variant>> kMapping{{
    {"source_not_found",
     "Le dossier à sauvegarder est introuvable : {}. Le disque est peut-être débranché."},
    {"source_not_directory", "{} n'est pas un dossier."},
    {"destination_not_directory",
     "{} existe déjà et n'est pas un dossier : choisissez un autre emplacement."},
    {"destination_inside_source",
     "La destination se trouve à l'intérieur du dossier à sauvegarder. Elle se recopierait "
     "indéfiniment elle-même : choisissez un emplacement en dehors."},
    {"source_inside_destination",
     "Le dossier à sauvegarder se trouve à l'intérieur de la destination. Une sauvegarde "
     "écraserait vos originaux : choisissez une autre destination."},
    {"same_source_and_destination", "La source et la destination sont le même dossier."},
    {"source_unexpectedly_empty",
     "Le dossier source est vide alors qu'il contenait {} fichier(s) à la dernière sauvegarde. "
     "La sauvegarde a été interrompue pour ne rien supprimer : vérifiez que le disque ou le "
     "lecteur réseau est bien connecté."},
    {"canceled", "Sauvegarde interrompue à votre demande."},
    {"io", kIoText},
    {"volume_changed",
     "Le disque {} n'est pas branché : le dossier n'est plus sur le disque des sauvegardes "
     "précédentes. Rien n'a été copié ni supprimé : branchez le disque puis relancez."},
    {"mass_deletion",
     "Cette sauvegarde miroir supprimerait {} fichier(s) de la destination. Rien n'a été "
     "supprimé : vérifiez le dossier source, puis relancez en confirmant la suppression."},
}};

// Why an input/output error ended the work, as the user is told it.
enum class IoCause { full, read_only, disconnected, denied, other };

// The disconnected flag is tested first and wins over the error code: an EIO with the flag set is
// reported as a disconnection, without it as other.
IoCause cause_of(const EngineError::Io& e) {
  if (e.disconnected) {
    return IoCause::disconnected;
  }
  // errno values have their meaning only in these two categories. The same number in another
  // category stands for something else and must not reach the switch.
  if (e.error.category() != std::generic_category() &&
      e.error.category() != std::system_category()) {
    return IoCause::other;
  }
  switch (e.error.value()) {
    case ENOSPC:
    case EDQUOT:
      return IoCause::full;
    case EROFS:
      return IoCause::read_only;
    // The same three codes that is_disconnection() is documented to accept; keep both in step.
    case ENOTCONN:
    case ENODEV:
    case ESTALE:
      return IoCause::disconnected;
    case EACCES:
    case EPERM:
      return IoCause::denied;
    default:
      return IoCause::other;
  }
}

// The message of an Io error by its cause (rows, in the order of IoCause) and its side (columns,
// in the order of EngineError::Io::Side: unknown, source, destination). A side that is not known
// keeps the wording of the mapping above for a cause that is not known either.
constexpr std::array<std::array<std::string_view, 3>, 5> kIoMessages{{
    {"Le disque est plein : l'opération n'a pas pu se terminer.",
     "Le disque source est plein : la sauvegarde n'a pas pu se terminer.",
     "Le disque de destination est plein : la sauvegarde n'a pas pu se terminer."},
    {"Le disque est en lecture seule : rien n'a pu y être écrit.",
     "Le disque source est en lecture seule.",
     "Le disque de destination est en lecture seule : la sauvegarde ne peut rien y écrire."},
    {"Le disque a été déconnecté pendant l'opération.",
     "Le disque ou le partage réseau à sauvegarder a été déconnecté pendant la sauvegarde.",
     "Le disque de destination a été déconnecté pendant la sauvegarde."},
    {"Accès refusé : les droits sur ce dossier ne permettent pas l'opération.",
     "Accès refusé au dossier à sauvegarder.", "Accès refusé au dossier de destination."},
    {kIoText, "Erreur de lecture sur le disque source pendant la sauvegarde.",
     "Erreur d'écriture sur le disque de destination pendant la sauvegarde."},
}};

std::string_view io_message(const EngineError::Io& e) {
  // Both enums serve as unchecked indexes, so their order and the table's must change together.
  // For example, ENOSPC on the destination side gives row 0, column 2: "Le disque de destination
  // est plein".
  return kIoMessages[static_cast<size_t>(cause_of(e))][static_cast<size_t>(e.side)];
}

// Gives the value for the "{}" of the variant's row in kMapping. A row that gains a "{}" needs a
// branch here, since variants without one get an empty string.
std::string placeholder(const EngineError& error) {
  if (const auto* e = error.get_if<EngineError::SourceNotFound>()) {
    return shown(e->source);
  }
  if (const auto* e = error.get_if<EngineError::SourceNotDirectory>()) {
    return shown(e->source);
  }
  if (const auto* e = error.get_if<EngineError::DestinationNotDirectory>()) {
    return shown(e->destination);
  }
  if (const auto* e = error.get_if<EngineError::SourceUnexpectedlyEmpty>()) {
    return std::to_string(e->known_files);
  }
  if (const auto* e = error.get_if<EngineError::VolumeChanged>()) {
    // Completes "Le disque {} n'est pas branché", so it must be a French word that fits there. The
    // path itself appears only in the technical text.
    return e->destination ? "de destination" : "source";
  }
  if (const auto* e = error.get_if<EngineError::MassDeletion>()) {
    return std::to_string(e->count);
  }
  return {};
}

}  // namespace

std::string technical_text(const EngineError& error) {
  return std::visit(TechnicalText{}, error.value);
}

ErrorRecord to_error_record(const EngineError& error) {
  const MappingRow& row = kMapping[error.value.index()];
  // The row supplies only the code here; its message is not read, as io_message() knows the cause
  // and side.
  if (const auto* io = error.get_if<EngineError::Io>()) {
    return ErrorRecord{std::string(row.code), std::string(io_message(*io)), technical_text(error)};
  }
  return ErrorRecord{std::string(row.code), fill(row.message, {placeholder(error)}),
                     technical_text(error)};
}

// Nothing may escape this noexcept function, or the program would terminate; hence the lock and
// every allocation stay inside the try.
void FailureLog::record(std::string_view subject, std::string_view error) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    // From here on failures are only counted, which bounds the memory of a run where very many
    // files fail. Three failures past the limit leave the lists unchanged and overflow_ at 3.
    if (messages_.size() >= kMaxMessages) {
      overflow_.fetch_add(1);
      return;
    }
    const std::string_view pattern =
        wording_ == Wording::backup ? "Fichier non sauvegardé : {} ({})" : "Non restauré : {} ({})";
    std::string lossy = internal::utf8_lossy(subject);
    messages_.push_back(fill(pattern, {lossy, error}));
    // Moved only now, because the line above still reads lossy.
    subjects_.push_back(std::move(lossy));
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lost line must not end the run
  }
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// recording.
std::vector<std::string> FailureLog::messages() const {
  const std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> FailureLog::subjects() const {
  const std::lock_guard lock(mutex_);
  return subjects_;
}

uint64_t FailureLog::total() const {
  const std::lock_guard lock(mutex_);
  // Stored lines plus those only counted. record() changes both under this same mutex, so the sum
  // never mixes two moments.
  return messages_.size() + overflow_.load();
}

}  // namespace kesto
