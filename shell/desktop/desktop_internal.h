// What the parts of the desktop shell share: the application object (the Shell services, the
// close and quit rules), the main window with its web view, the tray and the notifier. Everything
// here lives until the process ends and is used on the main thread, except where a comment says
// otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/commands/dispatcher.h"
#include "app/json.h"
#include "app/shell.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/window_state.h"

typedef struct _AppIndicator AppIndicator;

namespace kesto {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayId = "kesto-backup";
inline constexpr const char* kBackgroundNoticeTitle = "Kesto Backup continue en arrière-plan";

// True when the icon theme holds the application's icon (the program is installed); main thread.
bool app_icon_installed();

// The body of the notification shown the first time the window is hidden into the tray.
std::string background_notice_body();

// Runs `task` on the main loop's thread: at once when called there, else soon from the loop.
// Safe from any thread.
void run_on_main(std::function<void()> task);

// The envelope the page's bridge expects for one request.
Json answer_envelope(const Json& value);
Json error_envelope(const Json& record);
Json refusal_envelope(std::string_view text);
Json envelope_of(const CommandOutcome& outcome);

// One request of the page waiting for its answer. Created and sent on the main thread; `send`
// may be called once.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  void send(const Json& envelope);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Sends the envelope and frees the request; for answers that arrive on another thread, call it
// through run_on_main.
void finish_reply(PageReply* reply, const Json& envelope);

class DesktopApp;

// The main window labelled `main`: an undecorated GtkWindow holding the web view, with the page's
// shell operations, drag and drop of files and the remembered window state.
class MainWindow {
 public:
  explicit MainWindow(DesktopApp& app);
  GtkWindow* gtk_window() const { return window_; }

  void show_and_focus();
  void hide();
  bool visible() const;
  // Pushes one event to the page.
  void emit_to_page(std::string_view name, const Json& payload);
  // Writes the window-state file now.
  void save_state();

  // The page's shell operations; each answers through `reply`.
  void handle_shell_request(const std::string& name, const Json& args, PageReply* reply);

 private:
  struct Pointer {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  };

  void build_web_view();
  void restore_state();
  void schedule_state_save();
  void load_page();
  bool drag_is_ours(GdkDragContext* context) const;
  Pointer last_press() const;
  void set_maximized_flag(bool maximized);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static void on_title_changed(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_filter_ready(GObject*, GAsyncResult*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer self);

  DesktopApp& app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool destroyed_ = false;
  WindowState state_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool iconified_ = false;
  guint save_timer_ = 0;
  Pointer last_press_;
  // Drag and drop of files: the paths of the drag over the window, whether the drop came.
  bool dragging_ = false;
  bool dropping_ = false;
  guint leave_timer_ = 0;
};

// The tray icon and its menu.
class Tray {
 public:
  explicit Tray(DesktopApp& app);

 private:
  AppIndicator* indicator_ = nullptr;
};

// Desktop notifications through libnotify on a thread of their own, so that a slow notification
// service never holds the main loop. show() is safe from any thread; every failure is dropped.
class Notifier {
 public:
  // `icon`: the theme icon that notifications show; empty for none.
  explicit Notifier(std::string icon);
  void show(std::string title, std::string body);

 private:
  void serve();
  const std::string icon_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, std::string>> queue_;
};

// The page's dialogs and opener. Each answers through `reply` once the user or the system has.
// pick_folder {title, defaultPath} → the folder or null; save_text_file {title, defaultName,
// filters: [{name, extensions}], contents} → writes contents as UTF-8 to the chosen file, answers
// its path or null; reveal_path {path} → shows it in the file manager.
void pick_folder(GtkWindow* parent, const Json& args, PageReply* reply);
void save_text_file(GtkWindow* parent, const Json& args, PageReply* reply);
void reveal_path(GtkWindow* parent, const Json& args, PageReply* reply);
// Opens an http, https or mailto address with the system; false for any other address.
bool open_external_address(GtkWindow* parent, const std::string& address);

// Starts a pass of the scheduler for the tray's "Lancer les sauvegardes dues" and returns at once.
void start_due_jobs_pass(AppState& state);

// The application: the Shell services for the back end, start-up, the close rules and the quit
// procedure.
class DesktopApp final : public Shell {
 public:
  DesktopApp(GtkApplication* application, DesktopHooks hooks);

  // Shell, from any thread.
  void show_notification(const std::string& title, const std::string& body) override;
  std::optional<bool> login_entry_enabled() override;
  tl::expected<void, std::string> set_login_entry(bool enabled) override;
  void show_main_window() override;
  void request_exit(int code) override;
  void diagnostic_warning(std::string_view target, std::string_view text) override;

  // GtkApplication's startup (the setup step) and activate (first start or a second launch).
  void setup();
  void activate();
  // The window's close request; true keeps the window open.
  bool close_requested();
  // The tray's "Quitter": raise every run's cancellation flag and end with code 0.
  void quit();
  // Saves the window state, runs the exit hook and ends the process.
  [[noreturn]] void exit_now(int code);

  GtkApplication* application() const { return application_; }
  AppState& state() { return *state_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  MainWindow* window() { return window_.get(); }

 private:
  [[noreturn]] void fail_launch(const std::string& error);

  GtkApplication* application_;
  DesktopHooks hooks_;
  std::unique_ptr<Runtime> runtime_;
  EventBus events_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifier> notifier_;
  bool start_hidden_ = false;
  bool activated_ = false;
  std::atomic<bool> exiting_{false};
};

}  // namespace kesto
