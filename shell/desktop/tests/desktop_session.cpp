/*
 * Gives tests a private X11 desktop: an Xvfb display, the openbox window manager, a D-Bus session
 * and fake notification and tray services, with home folders under one temporary root. The
 * constructor brings them up in that order and publishes them through the process environment,
 * which Child copies into the programs it starts, so programs must be launched after it. D-Bus
 * calls from those programs are handled on the FakeServices thread and recorded under a mutex for
 * the test's thread to read. Windows are watched and driven from outside with command-line tools.
 * The destructor takes everything down in reverse.
 */
#include "shell/desktop/tests/desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/db/data_dir.h"
#include "app/db/migrations.h"
#include "app/events.h"
#include "app/runtime.h"

extern char** environ;

namespace kesto::desktop_test {
namespace {

// A file that is missing or cannot be opened reads as an empty string, which lets callers poll a
// log before its program has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without a newline, find returns npos and the whole text comes back: "7\n8" gives "7", "7" gives
// "7", and "" stays empty.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Lets write_settings build an AppState with no desktop behind it. The login entry reads as
// disabled and setting it reports success without doing anything, so saving settings leaves the
// login entries of the machine alone.
class StubShell : public Shell {
 public:
  void show_notification(const std::string&, const std::string&) override {}
  std::optional<bool> login_entry_enabled() override { return false; }
  tl::expected<void, std::string> set_login_entry(bool) override { return {}; }
  void show_main_window() override {}
  void request_exit(int) override {}
  void diagnostic_warning(std::string_view, std::string_view) override {}
};

// GDBus checks incoming calls against this description and rejects mismatched arguments before
// method_call runs, so the argument positions read there depend on the order given here.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// ---------------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const Env& extra_env, const fs::path& output,
             int fd3) {
  // All strings and pointer arrays are built before the fork. This process may have other threads,
  // and a child forked from such a process may rely only on async-signal-safe calls until exec,
  // which rules out allocating memory.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : extra_env) {
      // The "=" is part of the prefix compared, so an override of HOME replaces HOME=/root but
      // leaves HOMEPAGE=x in place.
      replaced = replaced || text.rfind(name + "=", 0) == 0;
    }
    if (!replaced) {
      env_text.push_back(text);
    }
  }
  // Overrides are appended once the inherited entries of the same name are gone, so each
  // overridden name reaches the program with the new value only.
  for (const auto& [name, value] : extra_env) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> env_pointers;
  // The pointers refer into env_text, which must not grow or change from here until the exec; the
  // same holds for args below.
  for (auto& text : env_text) {
    env_pointers.push_back(text.data());
  }
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) {
    arg_pointers.push_back(arg.data());
  }
  arg_pointers.push_back(nullptr);
  const std::string output_path = output.string();

  pid_ = fork();
  if (pid_ == 0) {
    // Set on both sides of the fork: whichever process runs first, the group exists before
    // kill_group can signal it or the program can start children of its own.
    setpgid(0, 0);
    // Append mode lets stdout and stderr share the file without overwriting each other, and keeps
    // earlier output when a log name is used again, as when the display is started a second time.
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    // The copy to 3 must come before the closing loop, which also closes the original: with fd3 at
    // 7, the pipe moves to 3 and 7 is then closed.
    if (fd3 >= 0) {
      dup2(fd3, 3);
    }
    // Descriptors inherited from the test process are dropped, such as the read end of the display
    // pipe. The loop starts at 4 when 3 carries the caller's pipe, otherwise at 3.
    for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; ++fd) {
      close(fd);
    }
    execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Reached only when the exec failed; 127 is what a shell reports for a command it cannot find.
    // _exit skips the exit handlers and stream buffers copied from the test process.
    _exit(127);
  }
  setpgid(pid_, pid_);
}

Child::~Child() {
  kill_group();
}

// Polls without blocking and keeps the result, because a process can be reaped only once; later
// calls return the stored status. An empty result means the process had not ended by the deadline.
// At least one poll is made, even with a timeout of zero.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell's convention for signals: exit code 3 gives 3, and death by SIGKILL,
      // signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return status_;
}

bool Child::running() {
  return !wait(0ms).has_value();
}

// Signals the whole group, so processes the program started die with it as long as they stayed in
// its group. This is done even when the program itself has already ended, since its children may
// outlive it.
void Child::kill_group() {
  // Negating a failed fork's -1 would address process 1, and 0 would address the test's own group.
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  // Reaps the killed process so that it does not stay behind as a zombie.
  if (!status_) {
    wait(10s);
  }
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// Time spent inside the condition counts, and a slow one can overrun the timeout because it is
// never interrupted.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

struct DesktopSession::FakeServices {
  // Guards notes and item, which the service thread writes and the test's thread reads.
  std::mutex mutex;
  std::vector<Notification> notes;
  std::optional<TrayItem> item;
  // The context, loop and connection are created on the service thread. The constructor waits for
  // that thread's report before returning, so the test's thread can then use the connection for
  // its own calls.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::vector<guint> registrations;
  std::thread thread;

  explicit FakeServices(const std::string& address) {
    std::promise<bool> ready;
    thread = std::thread([this, address, &ready] {
      context = g_main_context_new();
      // Must come before serve: GDBus delivers calls on a registered object to the context that
      // was the thread's default at registration, and this is the one the loop below runs.
      g_main_context_push_thread_default(context);
      loop = g_main_loop_new(context, FALSE);
      GError* error = nullptr;
      // Opens a separate connection to the given address instead of the shared one from g_bus_get.
      // The message bus flag makes GDBus register with the bus, which is needed to own names
      // there.
      connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (connection == nullptr) {
        g_clear_error(&error);
        ready.set_value(false);
        return;
      }
      const bool serving =
          serve(kNotificationsXml, "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications") &&
          serve(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      // Reported before the loop starts, as g_main_loop_run blocks until the destructor. Calls
      // arriving in between wait in the context and are dispatched once it runs.
      ready.set_value(serving);
      g_main_loop_run(loop);
      for (guint id : registrations) {
        g_dbus_connection_unregister_object(connection, id);
      }
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      g_main_loop_unref(loop);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    // A failed start is recorded as a test failure but does not throw, so the session object is
    // still constructed.
    if (!ready.get_future().get()) {
      ADD_FAILURE() << "fake desktop services could not start on " << address;
    }
  }

  ~FakeServices() {
    // The quit is run by the service thread's own context. Called directly from here, it could
    // come before g_main_loop_run had begun and be lost, and the join below would then never
    // return.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
  }

  // Registers the object first and requests the name second, so that a client which sees the name
  // appear already finds the object behind it. Succeeds only if the registration gave a nonzero id
  // and the bus answered the name request with 1.
  bool serve(const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Static because GDBus keeps using the table after this function returns.
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(connection, path, node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    registrations.push_back(id);
    GVariant* answer = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (answer == nullptr) {
      return false;
    }
    guint32 result = 0;
    g_variant_get(answer, "(u)", &result);
    g_variant_unref(answer);
    return id != 0 && result == 1;
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeServices*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar* app = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      const gchar* icon = nullptr;
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      // The strings read above point into the parameters, so they are recorded before the
      // invocation is answered and released.
      std::lock_guard lock(self->mutex);
      self->notes.push_back({app, summary, body, icon});
      // The id is the count after the insertion, so the first notification gets 1 and the second
      // 2; ids are neither 0 nor repeated.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(self->notes.size())));
    } else if (name == "GetCapabilities") {
      // Leaves out "body-markup", so Notifier sends bodies unescaped and a test sees "A & B"
      // exactly as written.
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "kesto-tests", "1", "1.2"));
    } else if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The argument may be an object path or a bus name. "/tray/item" sent by :1.7 gives bus name
      // :1.7 with that path; "org.example.Item" gives that bus name with the path
      // /StatusNotifierItem.
      TrayItem item{sender, service[0] == '/' ? service : "/StatusNotifierItem"};
      if (service[0] != '/') {
        item.bus_name = service;
      }
      {
        std::lock_guard lock(self->mutex);
        self->item = item;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // The remaining methods declare no result, but they are still answered, so a caller waiting
      // for the reply does not run into its timeout.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeServices*>(data);
    const std::string name = property;
    // Claims that a tray is present; without a registered host, an application may decide not to
    // show a tray item or fall back to another kind.
    if (name == "IsStatusNotifierHostRegistered") {
      return g_variant_new_boolean(TRUE);
    }
    if (name == "ProtocolVersion") {
      return g_variant_new_int32(0);
    }
    std::lock_guard lock(self->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (self->item) {
      // The list holds bus name and path joined without a separator, as in
      // ":1.7/StatusNotifierItem", and stays empty until an item registers.
      g_variant_builder_add(&items, "s", (self->item->bus_name + self->item->path).c_str());
    }
    return g_variant_builder_end(&items);
  }
};

// ---------------------------------------------------------------------------------------------

DesktopSession::DesktopSession() {
  char pattern[] = "/tmp/kesto-desktop-XXXXXX";
  root_ = mkdtemp(pattern);
  const fs::path home = root_ / "home";
  fs::create_directories(home / "run");
  // The XDG base directory specification requires the runtime folder to be accessible to its owner
  // alone, and programs may refuse or complain about one that is not.
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::pair<const char*, fs::path> folders[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_RUNTIME_DIR", home / "run"},
  };
  // Set in the test process itself, so both the programs launched later and code called in this
  // process, such as write_settings, see the temporary home.
  for (const auto& [name, path] : folders) {
    setenv(name, path.c_str(), 1);
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  // Together with the removal of WAYLAND_DISPLAY, keeps GTK on the Xvfb display even when the
  // tests are started from a Wayland desktop.
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");

  constexpr int kAttempts = 3;
  // Only a window manager that does not come up leads to another round: the first two get 10
  // seconds each, the third 30 before the constructor throws. A display that does not start throws
  // at once.
  for (int attempt = 1;; ++attempt) {
    int display_pipe[2];
    if (pipe(display_pipe) != 0) {
      throw std::runtime_error("pipe");
    }
    // With -displayfd, Xvfb picks a free display number itself and writes it to descriptor 3, the
    // pipe's write end, so parallel sessions do not compete for a fixed number.
    xvfb_ =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                         "1600x1000x24", "-nolisten", "tcp"},
                                Child::Env{}, root_ / "xvfb.log", display_pipe[1]);
    // Closing this copy leaves the write end with Xvfb alone, so if Xvfb dies the read below
    // returns 0 at once instead of waiting out the poll.
    close(display_pipe[1]);
    std::string display;
    pollfd wanted{display_pipe[0], POLLIN, 0};
    char buffer[32];
    // The number may arrive in pieces, so reading goes on to the newline: "9" then "9\n" makes 99,
    // and DISPLAY becomes ":99". The 30 seconds apply to each wait, not to the whole.
    while (display.find('\n') == std::string::npos && poll(&wanted, 1, 30000) > 0) {
      const ssize_t got = read(display_pipe[0], buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      display.append(buffer, static_cast<size_t>(got));
    }
    close(display_pipe[0]);
    if (display.find('\n') == std::string::npos) {
      throw std::runtime_error("Xvfb did not start: " + read_file(root_ / "xvfb.log"));
    }
    setenv("DISPLAY", (":" + first_line(display)).c_str(), 1);

    window_manager_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                              Child::Env{}, root_ / "openbox.log");
    // A window manager following the EWMH standard sets this property on the root window when it
    // takes over, so its presence shows that openbox is managing windows and not merely running.
    const auto managed = [this] {
      return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
             std::string::npos;
    };
    if (!eventually(managed, attempt == kAttempts ? 30s : 10s)) {
      if (attempt == kAttempts) {
        throw std::runtime_error("openbox did not start: " + read_file(root_ / "openbox.log"));
      }
      // A loaded machine now and then loses the display between Xvfb and its first client:
      // start again on a new one.
      window_manager_.reset();
      xvfb_.reset();
      continue;
    }
    break;
  }

  // The shell prints the bus address to the log and then becomes the sleep. dbus-run-session keeps
  // the bus up while that command lives, so the bus lasts until this child is killed.
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                               "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 100000"},
      Child::Env{}, root_ / "bus.log");
  std::string address;
  eventually([&] {
    std::istringstream lines(read_file(root_ / "bus.log"));
    for (std::string line; std::getline(lines, line);) {
      // A bare "bus=" has size 4 and is passed over, so the address taken is never empty.
      if (line.rfind("bus=", 0) == 0 && line.size() > 4) {
        address = line.substr(4);
        return true;
      }
    }
    return false;
  });
  if (address.empty()) {
    throw std::runtime_error("no D-Bus session: " + read_file(root_ / "bus.log"));
  }
  // Set before any program is launched, so the application finds the same bus on which the fake
  // services own their names.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  services_ = std::make_unique<FakeServices>(address);
}

DesktopSession::~DesktopSession() {
  // The services go first, while the bus they close their connection to still runs, and the
  // display goes after its window manager. Programs from launch belong to the caller and lose
  // their display and bus here if still running.
  services_.reset();
  bus_.reset();
  window_manager_.reset();
  xvfb_.reset();
  std::error_code error;
  // The error_code form reports a file that cannot be deleted without throwing out of the
  // destructor.
  fs::remove_all(root_, error);
}

fs::path DesktopSession::binary() const {
  return fs::path(KESTO_BINARY_DIR) / "bin" / "kesto-backup";
}

fs::path DesktopSession::test_host() const {
  return fs::path(KESTO_BINARY_DIR) / "bin" / "kesto-backup-testhost";
}

std::unique_ptr<Child> DesktopSession::launch(const fs::path& program, const Child::Env& extra_env,
                                              const std::string& log_name) {
  return std::make_unique<Child>(std::vector<std::string>{program.string()}, extra_env,
                                 root_ / log_name);
}

std::string DesktopSession::read_log(const std::string& log_name) const {
  return read_file(root_ / log_name);
}

// Saves through the application's own update_settings, not by writing rows directly. The ASSERT
// macros return from this function only; the calling test goes on with a failure recorded.
void DesktopSession::write_settings(const std::function<void(AppSettings&)>& change) {
  const auto path = resolve_database_path();
  ASSERT_TRUE(path) << path.error();
  auto pool = open_database(*path);
  ASSERT_TRUE(pool) << pool.error();
  // Loaded before the pool is moved into AppState, after which it can no longer be used here.
  AppSettings settings = load_settings(*pool);
  change(settings);
  StubShell shell;
  EventBus events;
  Runtime runtime(1, 1);
  AppState state(std::move(*pool), settings, shell, events, runtime);
  const auto saved = update_settings(state, settings);
  ASSERT_TRUE(saved) << saved.error().message;
}

// Runs the command through the shell and returns its standard output only. The status is the exit
// code, or -1 when the shell did not exit normally; if popen fails, the status is left untouched.
std::string DesktopSession::run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  const int result = pclose(pipe);
  if (status != nullptr) {
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
  return output;
}

// The name is a pattern anchored at the start, so titles with text after "Kesto Backup" match too.
// Hidden windows are left out; when several match, the first one listed is taken.
std::optional<unsigned long> DesktopSession::visible_main_window() {
  const std::string found = run("xdotool search --onlyvisible --name '^Kesto Backup' 2>/dev/null");
  if (found.empty()) {
    return std::nullopt;
  }
  return std::stoul(first_line(found));
}

std::optional<unsigned long> DesktopSession::wait_for_visible_main_window(
    std::chrono::milliseconds timeout) {
  std::optional<unsigned long> window;
  eventually(
      [&] {
        window = visible_main_window();
        return window.has_value();
      },
      timeout);
  return window;
}

std::string DesktopSession::window_title(unsigned long window) {
  return first_line(run("xdotool getwindowname " + std::to_string(window) + " 2>/dev/null"));
}

// Picks lines out of xwininfo's report; for "  Width: 1100" the text after the colon gives 1100.
// If the window is gone the report is empty, and the geometry keeps its default values.
Geometry DesktopSession::window_geometry(unsigned long window) {
  Geometry geometry;
  std::istringstream lines(run("xwininfo -id " + std::to_string(window) + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const auto number = [&line] { return std::stoi(line.substr(line.find(':') + 1)); };
    if (line.find("Absolute upper-left X:") != std::string::npos) {
      geometry.x = number();
    } else if (line.find("Absolute upper-left Y:") != std::string::npos) {
      geometry.y = number();
    } else if (line.find("  Width:") != std::string::npos) {
      geometry.width = number();
    } else if (line.find("  Height:") != std::string::npos) {
      geometry.height = number();
    } else if (line.find("Map State:") != std::string::npos) {
      geometry.viewable = line.find("IsViewable") != std::string::npos;
    }
  }
  return geometry;
}

std::optional<unsigned long> DesktopSession::active_window() {
  const std::string found = first_line(run("xdotool getactivewindow 2>/dev/null"));
  if (found.empty()) {
    return std::nullopt;
  }
  return std::stoul(found);
}

void DesktopSession::request_close(unsigned long window) {
  ASSERT_TRUE(send_delete_window(window));
}

// The window is activated first because xdotool key types into whichever window has the focus. The
// timeout bounds --sync, which waits for the activation to happen; the keys are sent even if it
// did not.
void DesktopSession::press_keys(unsigned long window, const std::string& keys) {
  run("timeout 10 xdotool windowactivate --sync " + std::to_string(window) +
      " >/dev/null 2>&1; xdotool key --clearmodifiers " + keys);
}

// Measures how much the picture varies, on a scale from 0 to 1: a window of one flat colour gives
// 0, and one half black and half white gives 0.5. This tells a drawn page from a blank one.
double DesktopSession::screenshot_spread(const std::string& file_name,
                                         std::optional<unsigned long> window) {
  const fs::path file = root_ / file_name;
  const std::string source = window ? std::to_string(*window) : "root";
  const std::string value =
      run("import -window " + source + " '" + file.string() + "' && convert '" + file.string() +
          "' -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
  try {
    return std::stod(value);
  } catch (const std::exception&) {
    // When the capture fails there is no number to parse and stod throws; -1 cannot be confused
    // with a real deviation.
    return -1;
  }
}

// Returns a copy taken under the lock, as the service thread may append to the list at any moment.
std::vector<Notification> DesktopSession::notifications() {
  std::lock_guard lock(services_->mutex);
  return services_->notes;
}

// Gives the item registered last. It is kept after its program exits, so in a session that
// launches several programs wait_for_tray_item can return an earlier one at once.
std::optional<TrayItem> DesktopSession::tray_item() {
  std::lock_guard lock(services_->mutex);
  return services_->item;
}

std::optional<TrayItem> DesktopSession::wait_for_tray_item(std::chrono::milliseconds timeout) {
  eventually([this] { return tray_item().has_value(); }, timeout);
  return tray_item();
}

// An empty result can mean a failed call, a property that is neither string nor object path, or a
// truly empty string. Object paths are accepted because Menu is one.
std::string DesktopSession::tray_property(const TrayItem& item, const std::string& name) {
  GVariant* answer = g_dbus_connection_call_sync(
      services_->connection, item.bus_name.c_str(), item.path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (answer == nullptr) {
    return {};
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(answer);
  return text;
}

namespace {

// The id is what the menu's Event call expects; the label is what tests choose by.
struct MenuEntry {
  int id;
  std::string label;
};

// Asks for the layout from the root entry 0 at full depth, but reads only the root's direct
// children, so entries of submenus are not listed.
std::vector<MenuEntry> menu_entries(GDBusConnection* connection, const TrayItem& item,
                                    const std::string& menu_path) {
  std::vector<MenuEntry> entries;
  GVariant* answer = g_dbus_connection_call_sync(
      connection, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (answer == nullptr) {
    return entries;
  }
  GVariant* root = g_variant_get_child_value(answer, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child travels inside a variant and must be unwrapped before its id and properties can
    // be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "type", "&s", &type);
    // Separators become "-" and entries without a label "", so the result keeps the position of
    // every top-level entry.
    entries.push_back({id, type != nullptr && std::string(type) == "separator"
                               ? "-"
                               : (label != nullptr ? label : "")});
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(answer);
  return entries;
}

}  // namespace

std::vector<std::string> DesktopSession::tray_menu_labels(const TrayItem& item) {
  std::vector<std::string> labels;
  for (const auto& entry : menu_entries(services_->connection, item, tray_property(item, "Menu"))) {
    labels.push_back(entry.label);
  }
  return labels;
}

// Reads the menu anew so that the id belongs to the current layout, then clicks the first entry
// with this label.
void DesktopSession::click_tray_entry(const TrayItem& item, const std::string& label) {
  const std::string menu = tray_property(item, "Menu");
  for (const auto& entry : menu_entries(services_->connection, item, menu)) {
    if (entry.label == label) {
      GVariant* answer = g_dbus_connection_call_sync(
          services_->connection, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
          "Event", g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      // No answer is not counted as a failure: an entry that quits the application may end it
      // before it replies.
      if (answer != nullptr) {
        g_variant_unref(answer);
      }
      return;
    }
  }
  ADD_FAILURE() << "no tray menu entry " << label;
}

}  // namespace kesto::desktop_test
