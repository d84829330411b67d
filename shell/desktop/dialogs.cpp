// The page's dialogs (folder picker, save a text file) and the opener (reveal a path in the file
// manager, open a web address).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/desktop/desktop_internal.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Carries one dialog from its opening to its response. It holds the reference to the native
// dialog, which GTK does not keep for the caller; the response handler answers, drops that
// reference and deletes the structure.
struct PendingDialog {
  GtkFileChooserNative* dialog;
  PageReply* reply;
  std::string contents;  // save_text_file only
};

// A missing key and a value that is not a string both give an empty text, so callers need only
// test for empty.
std::string text_argument(const Json& args, const char* key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json io_error(std::string message, std::string detail) {
  Json record = Json::object();
  record["code"] = "io";
  record["message"] = std::move(message);
  record["detail"] = std::move(detail);
  return record;
}

// Writes the text through a temporary file beside the target, renamed into place.
tl::expected<void, std::string> write_text(const std::string& path, const std::string& text) {
  // Staying in the target's folder keeps both names on one file system, where a rename replaces
  // the target in a single step: /a/notes.txt is first written as /a/notes.txt.kesto-tmp. Until
  // then an existing target keeps its old contents.
  const std::string temporary = path + ".kesto-tmp";
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes the buffered text out now, so that a full disk shows in the stream's state before the
    // rename.
    out.flush();
    if (!out) {
      // Taken before the removal below, which may change errno.
      const std::string reason = std::strerror(errno);
      fs::remove(temporary, error);
      return tl::unexpected(reason);
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return tl::unexpected(error.message());
  }
  return {};
}

// GTK returns a string that the caller must free, or null when the choice has no local path. Null
// becomes an empty path, which both response handlers treat like a cancelled dialog.
std::string chosen_path(GtkFileChooserNative* dialog) {
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string path = name != nullptr ? name : "";
  g_free(name);
  return path;
}

// Any response other than acceptance, closing the dialog included, answers null, so the page gets
// its answer in every case.
void on_folder_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  const std::string path =
      response == GTK_RESPONSE_ACCEPT ? chosen_path(pending->dialog) : std::string();
  finish_reply(pending->reply, answer_envelope(path.empty() ? Json() : Json(path)));
  g_object_unref(pending->dialog);
  delete pending;
}

// Ends in exactly one of three answers: null when nothing was chosen, an error record when writing
// failed, or the path written. The reply is spent by then, so only the dialog and the structure
// remain to be released.
void on_save_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  const std::string path =
      response == GTK_RESPONSE_ACCEPT ? chosen_path(pending->dialog) : std::string();
  if (path.empty()) {
    finish_reply(pending->reply, answer_envelope(Json()));
  } else if (auto written = write_text(path, pending->contents); !written) {
    finish_reply(pending->reply,
                 error_envelope(
                     io_error("Le fichier n'a pas pu être enregistré : " + path, written.error())));
  } else {
    finish_reply(pending->reply, answer_envelope(path));
  }
  g_object_unref(pending->dialog);
  delete pending;
}

// Takes the page's filters leniently: entries that are not objects and extensions that are not
// strings are skipped. An entry such as {"name": "Texte", "extensions": ["txt"]} gives a filter
// with the pattern *.txt; the extensions are therefore expected without a dot.
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) {
    return;
  }
  for (const Json& entry : filters) {
    if (!entry.is_object()) {
      continue;
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_argument(entry, "name").c_str());
    const auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const Json& extension : *extensions) {
        if (extension.is_string()) {
          gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Carries a reveal request across the D-Bus call. Whoever sends the answer deletes it:
// on_show_items on success, open_folder_of otherwise.
struct PendingReveal {
  GtkWindow* parent;
  PageReply* reply;
  std::string path;
};

// The fallback when no file manager answers over D-Bus: open the folder (a file's own folder).
void open_folder_of(PendingReveal* pending) {
  std::error_code error;
  const fs::path path(pending->path);
  // A failed check counts as not a directory and leads to the parent: /a/b.txt opens /a, while /a
  // itself opens as it is.
  const fs::path folder = fs::is_directory(path, error) ? path : path.parent_path();
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  GError* failure = nullptr;
  const bool opened =
      uri != nullptr && gtk_show_uri_on_window(pending->parent, uri, GDK_CURRENT_TIME, &failure);
  g_free(uri);
  if (opened) {
    finish_reply(pending->reply, answer_envelope(Json()));
  } else {
    Json record = Json::object();
    record["code"] = "unavailable";
    record["message"] = "Aucun gestionnaire de fichiers n'a pu afficher ce chemin.";
    // Stays null when the path could not be turned into a URI, since GTK was then never called;
    // the record has no detail in that case.
    if (failure != nullptr) {
      record["detail"] = failure->message;
    }
    finish_reply(pending->reply, error_envelope(record));
  }
  g_clear_error(&failure);
  delete pending;
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingReveal*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    g_variant_unref(answer);
    finish_reply(pending->reply, answer_envelope(Json()));
    delete pending;
    return;
  }
  // The D-Bus error is dropped because the fallback produces its own answer, and it also takes
  // over the pending request.
  g_clear_error(&error);
  open_folder_of(pending);
}

}  // namespace

// Returns as soon as the dialog is shown; the answer follows from on_folder_response.
void pick_folder(GtkWindow* parent, const Json& args, PageReply* reply) {
  const std::string title = text_argument(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  const std::string start = text_argument(args, "defaultPath");
  std::error_code error;
  // A starting folder that no longer exists is ignored, and the error-code overload keeps the
  // check from throwing.
  if (!start.empty() && fs::is_directory(start, error)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  }
  auto* pending = new PendingDialog{dialog, reply, {}};
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void save_text_file(GtkWindow* parent, const Json& args, PageReply* reply) {
  const std::string title = text_argument(args, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The question has to come from the dialog, because the rename in write_text replaces an
  // existing file without asking.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  const std::string name = text_argument(args, "defaultName");
  if (!name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  }
  add_filters(GTK_FILE_CHOOSER(dialog), args.value("filters", Json()));
  // The contents are copied now, since args is only a reference and the response comes after this
  // function has returned.
  auto* pending = new PendingDialog{dialog, reply, text_argument(args, "contents")};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void reveal_path(GtkWindow* parent, const Json& args, PageReply* reply) {
  const std::string path = text_argument(args, "path");
  std::error_code error;
  // The error-code overload returns false when the check itself fails, so a path that cannot be
  // examined is also answered as not found.
  if (path.empty() || !fs::exists(path, error)) {
    Json record = Json::object();
    record["code"] = "not_found";
    record["message"] = "Ce chemin n'existe pas : " + path;
    finish_reply(reply, error_envelope(record));
    return;
  }
  auto* pending = new PendingReveal{parent, reply, path};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // Without a session bus or a URI there is nothing to send, so the folder is opened directly.
  // Both release calls accept null, whichever of the two is missing.
  if (bus == nullptr || uri == nullptr) {
    g_free(uri);
    g_clear_object(&bus);
    open_folder_of(pending);
    return;
  }
  const gchar* items[] = {uri, nullptr};
  // The call is asynchronous, so the main loop goes on meanwhile. Without an answer within 5000 ms
  // it finishes with an error, and on_show_items falls back to opening the folder. The message
  // holds its own copy of the URI and the pending call keeps the connection alive, so both can be
  // released right after.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, pending);
  g_free(uri);
  g_object_unref(bus);
}

bool open_external_address(GtkWindow* parent, const std::string& address) {
  gchar* scheme = g_uri_parse_scheme(address.c_str());
  gchar* lower = scheme != nullptr ? g_ascii_strdown(scheme, -1) : nullptr;
  const std::string kind = lower != nullptr ? lower : "";
  g_free(lower);
  g_free(scheme);
  if (kind != "http" && kind != "https" && kind != "mailto") {
    return false;
  }
  return gtk_show_uri_on_window(parent, address.c_str(), GDK_CURRENT_TIME, nullptr);
}

}  // namespace kesto
