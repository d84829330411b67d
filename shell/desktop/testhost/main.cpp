// kesto-backup-testhost: the desktop application with hooks for the shell's tests, which need
// running backups without real file work and a page that tells what it sees:
//   KESTO_TEST_FAKE_RUNS=N    registers N running backups (jobs 1..N) once AppState exists;
//   KESTO_TEST_FLAGS_FILE=F   receives on exit one line per registered run: "<job id> <0|1>",
//                             1 when its cancellation flag was raised;
//   KESTO_TEST_SCREENS=1      serves the product's screens instead of the stand-in page, which
//                             puts what it learns in its title and answers the tests' keys;
//   KESTO_TEST_PAGE_TEXT=F    receives, several times a second, the page's path on a first line
//                             and its visible text below, read through the page itself;
//   KESTO_TEST_ONCE_SCRIPT=S  with the above, S is run once in the page, when it first shows the
//                             product's name on a screen (not the loading frame: the screens have
//                             then read what they start from).
// Built for the tests only; the product binary is kesto-backup.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "shell/desktop/desktop_shell.h"

namespace kesto::desktop {

using Files = std::span<const std::pair<std::string_view, std::string_view>>;
Files embedded_screen_files();
Files embedded_stand_in_files();

// The page set the shell serves.
Files embedded_ui_files() {
  return std::getenv("KESTO_TEST_SCREENS") != nullptr ? embedded_screen_files()
                                                      : embedded_stand_in_files();
}

}  // namespace kesto::desktop

namespace {

constexpr guint kPageTextIntervalMs = 250;
constexpr const char* kPageTextScript = "location.pathname + '\\n' + document.body.innerText";

std::vector<std::shared_ptr<std::atomic<bool>>> g_flags;
bool g_reading = false;

WebKitWebView* main_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = windows; item != nullptr && view == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      view = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return view;
}

// Written whole then renamed, so that a reader never sees half a text.
void on_page_text(GObject* view, GAsyncResult* result, gpointer file) {
  g_reading = false;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) {
    return;
  }
  gchar* text = jsc_value_to_string(value);
  // Once the screens show something: the page that will stay has loaded.
  static bool once_done = false;
  if (const char* once = std::getenv("KESTO_TEST_ONCE_SCRIPT");
      once != nullptr && !once_done &&
      std::string_view(text).find("Kesto Backup") != std::string_view::npos &&
      std::string_view(text).find("Chargement…") == std::string_view::npos) {
    once_done = true;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), once, -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  const std::string path = static_cast<const char*>(file);
  std::ofstream(path + ".tmp", std::ios::trunc) << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
  g_free(text);
  g_object_unref(value);
}

gboolean read_page_text(gpointer file) {
  WebKitWebView* view = main_web_view();
  if (view != nullptr && !g_reading) {
    g_reading = true;
    webkit_web_view_evaluate_javascript(view, kPageTextScript, -1, nullptr, nullptr, nullptr,
                                        on_page_text, file);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  kesto::DesktopHooks hooks;
  hooks.after_setup = [](kesto::AppState& state) {
    const char* count = std::getenv("KESTO_TEST_FAKE_RUNS");
    const int runs = count != nullptr ? std::atoi(count) : 0;
    for (int job = 1; job <= runs; ++job) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      g_flags.push_back(flag);
      state.runs.try_insert(job, kesto::RunningRuns::Entry{flag, 1000 + job});
    }
    if (char* file = std::getenv("KESTO_TEST_PAGE_TEXT")) {
      g_timeout_add(kPageTextIntervalMs, read_page_text, file);
    }
  };
  hooks.before_exit = [] {
    const char* file = std::getenv("KESTO_TEST_FLAGS_FILE");
    if (file == nullptr) {
      return;
    }
    std::ofstream out(file, std::ios::trunc);
    for (size_t i = 0; i < g_flags.size(); ++i) {
      out << (i + 1) << ' ' << (g_flags[i]->load() ? 1 : 0) << '\n';
    }
  };
  kesto::run_desktop_application(argc, argv, std::move(hooks));
}
