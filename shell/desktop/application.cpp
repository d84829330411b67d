// The application object: start-up, the Shell services, the close rules and the quit procedure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <spdlog/spdlog.h>

#include "app/commands/app_commands.h"
#include "app/db/data_dir.h"
#include "app/events.h"
#include "app/settings/settings.h"
#include "shell/common/diagnostic_log.h"
#include "shell/common/login_entry.h"
#include "shell/common/startup.h"
#include "shell/desktop/desktop_internal.h"
#include "shell/desktop/ui_files.h"

namespace kesto {
namespace {

// How long an exit request may wait for a busy main loop before the process ends anyway.
constexpr auto kExitWatchdog = std::chrono::seconds(3);

// Removing the source after one call makes the task run once; GLib then calls free_task on the
// closure.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notification of the closure. GLib calls it after a direct run as well as when a
// queued source goes away, so run_task must not delete the closure itself.
void free_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// _exit skips static destructors, exit handlers and thread joins, so runtime threads still at work
// never meet objects being torn down. It also skips the flushing of buffers, hence the two flushes
// first.
[[noreturn]] void end_process(int code) {
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  _exit(code);
}

// The window icon, which window managers and task bars show: the installed theme icon, else the
// embedded image (a program run from its build folder).
void set_default_window_icon() {
  if (app_icon_installed()) {
    gtk_window_set_default_icon_name(kApplicationId);
    return;
  }
  const std::string_view image = app_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) {
    return;
  }
  // A failed write closes the loader by itself, so the short-circuit leaves no loader open.
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()),
                                            image.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns the image. GTK takes its own reference to it, which lets the loader be
  // released below.
  if (read && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

void on_startup(GApplication*, gpointer self) {
  static_cast<DesktopApp*>(self)->setup();
}

void on_activate(GApplication*, gpointer self) {
  static_cast<DesktopApp*>(self)->activate();
}

}  // namespace

bool app_icon_installed() {
  return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kApplicationId) != FALSE;
}

std::string background_notice_body() {
  return "Les sauvegardes planifiées et la surveillance restent actives." + std::string(30, ' ') +
         "Rouvrez la fenêtre depuis l'icône de la zone de notification.";
}

void run_on_main(std::function<void()> task) {
  // The task is moved to the heap because, when queued from another thread, it must outlive this
  // call.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), free_task);
}

// ---------------------------------------------------------------------------------------------

DesktopApp::DesktopApp(GtkApplication* application, DesktopHooks hooks)
    : application_(application), hooks_(std::move(hooks)) {}

void DesktopApp::show_notification(const std::string& title, const std::string& body) {
  // Until setup has created the notifier, a notification is dropped.
  if (notifier_) {
    notifier_->show(title, body);
  }
}

std::optional<bool> DesktopApp::login_entry_enabled() {
  // Without the namespace prefix the name would find this member and recurse; the same holds for
  // set_login_entry and diagnostic_warning below.
  return kesto::login_entry_enabled();
}

tl::expected<void, std::string> DesktopApp::set_login_entry(bool enabled) {
  return kesto::set_login_entry(enabled);
}

void DesktopApp::show_main_window() {
  // The window pointer is tested inside the task, so it is read on the main thread and not on the
  // caller's.
  run_on_main([this] {
    if (window_) {
      window_->show_and_focus();
    }
  });
}

void DesktopApp::request_exit(int code) {
  // Only the first request goes on. After request_exit(0), a later request_exit(1) changes nothing
  // and the code stays 0.
  if (exiting_.exchange(true)) {
    return;
  }
  // The main loop saves the window state on the way out; should it be stuck, leave regardless.
  std::thread([this, code] {
    // Nothing cancels this thread: when the main loop answers in time, exit_now ends the process
    // and the sleeping thread with it. On the forced path the window state is not saved, since GTK
    // may be touched only on the main thread.
    std::this_thread::sleep_for(kExitWatchdog);
    diagnostic_info("fin forcée : la boucle principale n'a pas répondu");
    if (hooks_.before_exit) {
      hooks_.before_exit();
    }
    end_process(code);
  }).detach();
  run_on_main([this, code] { exit_now(code); });
}

void DesktopApp::diagnostic_warning(std::string_view target, std::string_view text) {
  kesto::diagnostic_warning(target, text);
}

// Never returns, which is why setup can use the built state right after its error check.
void DesktopApp::fail_launch(const std::string& error) {
  const std::string text = launch_failure_text(error);
  diagnostic_error(text);
  std::cerr << text << std::endl;
  end_process(1);
}

void DesktopApp::setup() {
  // The path serves here only to place the log beside the database. A failure is not reported at
  // this point, because build_app_state resolves the path again and returns the error.
  const auto database = resolve_database_path();
  init_diagnostic_log(database ? std::filesystem::path(*database).parent_path().string()
                               : std::string());
  runtime_ = std::make_unique<Runtime>();
  auto built = build_app_state(*this, events_, *runtime_);
  if (!built) {
    fail_launch(built.error());
  }
  state_ = std::move(*built);
  // A login entry that cannot be adopted is only worth a warning; the launch goes on.
  if (auto adopted = adopt_login_entry(); !adopted) {
    kesto::diagnostic_warning("kesto_backup::desktop",
                              "entrée de lancement au démarrage non reprise : " + adopted.error());
  }
  dispatcher_ = std::make_unique<Dispatcher>(*state_);
  set_default_window_icon();
  notifier_ = std::make_unique<Notifier>(app_icon_installed() ? kApplicationId : "");
  window_ = std::make_unique<MainWindow>(*this);
  // Events may be emitted on runtime threads, so each is handed to the main loop. The name is
  // copied into a string because the view may not outlive the emit call, and the payload is
  // captured by value for the same reason.
  events_.subscribe([this](std::string_view name, const Json& payload) {
    run_on_main([this, name = std::string(name), payload] {
      if (window_) {
        window_->emit_to_page(name, payload);
      }
    });
  });
  tray_ = std::make_unique<Tray>(*this);
  start_hidden_ = current_settings(*state_).start_minimized;
  if (hooks_.after_setup) {
    hooks_.after_setup(*state_);
  }
  // Comes after the window, the tray, the notifier and the subscription, so that the first events
  // and notifications of the background work find them in place.
  start_background_activities(*state_);
  // The window keeps the application alive; so does this hold while the window is hidden.
  g_application_hold(G_APPLICATION(application_));
  diagnostic_info("Kesto Backup démarré");
}

void DesktopApp::activate() {
  if (!window_) {
    return;
  }
  // Only the first activation may leave the window hidden. With start_minimized set, the launch
  // shows nothing; a second launch, which GApplication forwards to this process, arrives here
  // again and shows the window.
  if (!activated_) {
    activated_ = true;
    if (start_hidden_) {
      return;
    }
  }
  window_->show_and_focus();
}

// The rules apply in order, and hiding into the tray comes first: with both settings on and a run
// active, the window hides and no quit question is raised.
bool DesktopApp::close_requested() {
  const AppSettings settings = current_settings(*state_);
  if (settings.minimize_to_tray) {
    window_->hide();
    if (!state_->background_notice_shown.exchange(true)) {
      show_notification(kBackgroundNoticeTitle, background_notice_body());
    }
    return true;
  }
  // The window stays open and the page receives the quit request as an event. With no run active,
  // closing goes ahead.
  if (settings.confirm_quit_while_running && state_->runs.size() > 0) {
    events_.emit(event_names::kQuitRequested, Json());
    return true;
  }
  window_->save_state();
  return false;
}

void DesktopApp::quit() {
  quit_application_now(*state_);
}

void DesktopApp::exit_now(int code) {
  // Set here too, so that a request_exit arriving during the exit starts no watchdog.
  exiting_ = true;
  if (window_) {
    window_->save_state();
  }
  // The process of a second launch never gets the startup signal, so it has neither window nor
  // state, and both steps are skipped.
  if (state_ && hooks_.before_exit) {
    hooks_.before_exit();
  }
  end_process(code);
}

// ---------------------------------------------------------------------------------------------

void run_desktop_application(int argc, char** argv, DesktopHooks hooks) {
  (void)argc;
  g_set_prgname("kesto-backup");
  g_set_application_name(kProductName);
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  auto* app = new DesktopApp(application, std::move(hooks));  // lives until the process ends
  // Connected before the run, during which GApplication emits startup once in the first instance
  // and then activate.
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), app);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), app);
  // The program does not interpret its command line (the login entry's --minimized included):
  // only the program name reaches GApplication.
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, arguments);
  app->exit_now(status);
}

}  // namespace kesto
