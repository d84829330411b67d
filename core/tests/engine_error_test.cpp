/*
 * Pins down what users and logs get to read when a backup fails. Each EngineError is turned by
 * to_error_record into a code, a French message for the user and a technical detail, and the texts
 * are compared word for word, so a change of wording has to be made here too. The second half
 * checks FailureLog, which keeps a limited number of lines about single files and counts the rest,
 * also with several threads writing.
 */
#include "core/engine_error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kesto {
namespace {

TEST(EngineErrorMapping, EveryVariantHasItsCodeMessageAndTechnicalDetail) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // Order of the fields matters in the rows with two values. The first path is the source and the
  // second the destination; the flag of VolumeChanged is true for the destination and false for
  // the source; MassDeletion takes the files to delete, then the total, and only the detail shows
  // both, as in 40 out of 41.
  const struct {
    EngineError error;
    const char* code;
    const char* message;
    const char* detail;
  } cases[] = {
      {EngineError::SourceNotFound{"/media/usb/photos"}, "source_not_found",
       "Le dossier à sauvegarder est introuvable : /media/usb/photos. Le disque est peut-être "
       "débranché.",
       "le dossier source est introuvable: /media/usb/photos"},
      {EngineError::SourceNotDirectory{"/home/a/notes.txt"}, "source_not_directory",
       "/home/a/notes.txt n'est pas un dossier.",
       "le chemin source n'est pas un dossier: /home/a/notes.txt"},
      {EngineError::DestinationNotDirectory{"/mnt/x"}, "destination_not_directory",
       "/mnt/x existe déjà et n'est pas un dossier : choisissez un autre emplacement.",
       "le chemin de destination existe mais n'est pas un dossier: /mnt/x"},
      {EngineError::DestinationInsideSource{"/d/docs", "/d/docs/backup"},
       "destination_inside_source",
       "La destination se trouve à l'intérieur du dossier à sauvegarder. Elle se recopierait "
       "indéfiniment elle-même : choisissez un emplacement en dehors.",
       "la destination /d/docs/backup est située à l'intérieur de la source /d/docs"},
      {EngineError::SourceInsideDestination{"/d/docs/work", "/d/docs"}, "source_inside_destination",
       "Le dossier à sauvegarder se trouve à l'intérieur de la destination. Une sauvegarde "
       "écraserait vos originaux : choisissez une autre destination.",
       "la source /d/docs/work est située à l'intérieur de la destination /d/docs"},
      {EngineError::SameSourceAndDestination{"/d/docs"}, "same_source_and_destination",
       "La source et la destination sont le même dossier.",
       "la source et la destination désignent le même dossier: /d/docs"},
      {EngineError::SourceUnexpectedlyEmpty{12}, "source_unexpectedly_empty",
       "Le dossier source est vide alors qu'il contenait 12 fichier(s) à la dernière sauvegarde. "
       "La sauvegarde a été interrompue pour ne rien supprimer : vérifiez que le disque ou le "
       "lecteur réseau est bien connecté.",
       "la source ne contient aucun fichier alors que 12 étaient connus: vérifiez que le disque "
       "ou le partage réseau est bien monté"},
      {EngineError::Cancelled{}, "canceled", "Sauvegarde interrompue à votre demande.",
       "sauvegarde annulée"},
      {EngineError::Io{"/mnt/backup", denied}, "io",
       "Accès refusé : les droits sur ce dossier ne permettent pas l'opération.",
       "erreur d'entrée/sortie sur /mnt/backup: Permission denied"},
      {EngineError::VolumeChanged{true, "/media/usb/backup"}, "volume_changed",
       "Le disque de destination n'est pas branché : le dossier n'est plus sur le disque des "
       "sauvegardes précédentes. Rien n'a été copié ni supprimé : branchez le disque puis "
       "relancez.",
       "la destination /media/usb/backup n'est plus sur le volume de la dernière sauvegarde"},
      {EngineError::VolumeChanged{false, "/media/usb"}, "volume_changed",
       "Le disque source n'est pas branché : le dossier n'est plus sur le disque des sauvegardes "
       "précédentes. Rien n'a été copié ni supprimé : branchez le disque puis relancez.",
       "la source /media/usb n'est plus sur le volume de la dernière sauvegarde"},
      {EngineError::MassDeletion{40, 41}, "mass_deletion",
       "Cette sauvegarde miroir supprimerait 40 fichier(s) de la destination. Rien n'a été "
       "supprimé : vérifiez le dossier source, puis relancez en confirmant la suppression.",
       "suppression de 40 fichier(s) sur 41 refusée sans confirmation"},
  };
  for (const auto& c : cases) {
    const ErrorRecord record = to_error_record(c.error);
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.detail, c.detail);
    // The same text must come from both functions, so that a log line and the record's detail
    // never disagree.
    EXPECT_EQ(technical_text(c.error), c.detail);
  }
}

TEST(EngineErrorMapping, AnIoErrorTellsItsCauseAndNamesTheDiskOfItsSide) {
  using Side = EngineError::Io::Side;
  // Turns a plain errno value into an error code of the generic category, whose message() also
  // supplies the end of the expected detail below.
  const auto code = [](int value) { return std::error_code(value, std::generic_category()); };
  // EIO is the one value listed with both settings of disconnected: with the flag it reads as a
  // lost disk, without it as a write error on the destination or a read error on the source.
  // ENOTCONN, ENODEV and ESTALE mean a lost disk without the flag. ENOSPC and EDQUOT share one
  // message. An unknown side gets wording that names no disk, and ENOTDIR stands for the errors
  // without a text of their own.
  const struct {
    int error;
    Side side;
    bool disconnected;
    const char* message;
  } cases[] = {
      {ENOSPC, Side::destination, false,
       "Le disque de destination est plein : la sauvegarde n'a pas pu se terminer."},
      {EDQUOT, Side::destination, false,
       "Le disque de destination est plein : la sauvegarde n'a pas pu se terminer."},
      {ENOSPC, Side::unknown, false, "Le disque est plein : l'opération n'a pas pu se terminer."},
      {EROFS, Side::destination, false,
       "Le disque de destination est en lecture seule : la sauvegarde ne peut rien y écrire."},
      {EROFS, Side::unknown, false, "Le disque est en lecture seule : rien n'a pu y être écrit."},
      {ENOTCONN, Side::destination, false,
       "Le disque de destination a été déconnecté pendant la sauvegarde."},
      {ENODEV, Side::destination, false,
       "Le disque de destination a été déconnecté pendant la sauvegarde."},
      {EIO, Side::destination, true,
       "Le disque de destination a été déconnecté pendant la sauvegarde."},
      {ESTALE, Side::source, false,
       "Le disque ou le partage réseau à sauvegarder a été déconnecté pendant la sauvegarde."},
      {ENOTCONN, Side::source, false,
       "Le disque ou le partage réseau à sauvegarder a été déconnecté pendant la sauvegarde."},
      {EIO, Side::source, true,
       "Le disque ou le partage réseau à sauvegarder a été déconnecté pendant la sauvegarde."},
      {ENOTCONN, Side::unknown, false, "Le disque a été déconnecté pendant l'opération."},
      {EACCES, Side::destination, false, "Accès refusé au dossier de destination."},
      {EPERM, Side::source, false, "Accès refusé au dossier à sauvegarder."},
      {EIO, Side::destination, false,
       "Erreur d'écriture sur le disque de destination pendant la sauvegarde."},
      {EIO, Side::source, false, "Erreur de lecture sur le disque source pendant la sauvegarde."},
      {ENOTDIR, Side::unknown, false, "Lecture ou écriture impossible pendant la sauvegarde."},
  };
  for (const auto& c : cases) {
    const EngineError error =
        EngineError::Io{"/media/usb/Kesto/photos", code(c.error), c.side, c.disconnected};
    const ErrorRecord record = to_error_record(error);
    EXPECT_EQ(record.code, "io") << c.message;
    EXPECT_EQ(record.message, c.message) << code(c.error).message();
    // The detail depends on path and error alone: neither the side nor the flag changes it.
    EXPECT_EQ(record.detail,
              "erreur d'entrée/sortie sur /media/usb/Kesto/photos: " + code(c.error).message());
  }
}

TEST(EngineErrorMapping, PathsBecomeValidUtf8AndBracesInThemStayLiteral) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The braces would be
  // taken for a placeholder if the path ever became part of a format string instead of an argument
  // to it. In the literal, the brace also ends the hex escape; a "b" directly after FF would be
  // read as a further digit.
  const ErrorRecord record =
      to_error_record(EngineError::SourceNotFound{std::string("/tmp/a\xFF{}b")});
  EXPECT_EQ(record.message,
            "Le dossier à sauvegarder est introuvable : /tmp/a\xEF\xBF\xBD{}b. Le disque est "
            "peut-être débranché.");
  EXPECT_EQ(record.detail, "le dossier source est introuvable: /tmp/a\xEF\xBF\xBD{}b");
}

TEST(FailureLog, KeepsTwoHundredLinesThenCounts) {
  FailureLog log;
  // Numbered paths show which lines survive: the first 200, f0 to f199, not the latest.
  for (int i = 0; i < 250; ++i) {
    log.record("/src/f" + std::to_string(i), "Permission denied");
  }
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 200u);
  EXPECT_EQ(messages.front(), "Fichier non sauvegardé : /src/f0 (Permission denied)");
  EXPECT_EQ(messages.back(), "Fichier non sauvegardé : /src/f199 (Permission denied)");
  EXPECT_EQ(log.overflow(), 50u);
  // Kept and dropped lines together: 200 + 50.
  EXPECT_EQ(log.total(), 250u);
}

TEST(FailureLog, RestoreWordingAndConcurrentWriters) {
  FailureLog log(FailureLog::Wording::restore);
  // Goes in before the threads start, so it is sure to be the first line, and it counts towards
  // the totals at the end.
  log.record("docs/a.txt", "chemin de catalogue refusé");
  EXPECT_EQ(log.messages().at(0), "Non restauré : docs/a.txt (chemin de catalogue refusé)");

  // Four threads of 100 records each go well past the limit of 200, so the change from keeping
  // lines to counting them happens while they compete.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log] {
      for (int i = 0; i < 100; ++i) {
        log.record("x", "y");
      }
    });
  }
  // All writers must be done before the totals are read and before log, which they hold by
  // reference, goes away. Destroying a thread that was not joined would end the program.
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(log.messages().size(), 200u);
  // One record from above and 400 from the threads make 401, less the 200 kept. An update lost
  // between threads would make one of the two numbers too small.
  EXPECT_EQ(log.overflow(), 201u);
}

}  // namespace
}  // namespace kesto
