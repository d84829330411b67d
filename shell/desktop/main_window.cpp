// The main window: the web view and its app scheme, the invoke channel, the page's shell
// operations, drag and drop of files, and the remembered window state.
#include <gdk/gdkx.h>

#include <cstring>
#include <filesystem>

#include "app/commands/app_commands.h"
#include "app/db/data_dir.h"
#include "shell/common/diagnostic_log.h"
#include "shell/desktop/desktop_internal.h"
#include "shell/desktop/ui_files.h"

namespace kesto {
namespace {

#ifdef NDEBUG
// Decides three things at once: whether the inspector is enabled, whether page console messages go
// to stdout, and whether the context menu keeps its inspect entry.
constexpr bool kDeveloperTools = false;
#else
constexpr bool kDeveloperTools = true;
#endif

// This name must stay the same as the detail in the "script-message-with-reply-received::kesto"
// signal in build_web_view. If only one of them changes, page messages no longer reach
// on_script_message.
constexpr const char* kMessageHandler = "kesto";
// The target that marks a drag as carrying files. The same string serves for recognising the drag
// and for requesting its data.
constexpr const char* kUriList = "text/uri-list";
constexpr guint kStateSaveDelayMs = 400;
// GTK announces a leave right before a drop; the leave is only passed on when no drop follows.
constexpr guint kDragLeaveDelayMs = 120;

// Every load that is not the app's own files (or inline data) is blocked: the window shows no
// remote content, whatever a page asks for.
constexpr const char* kLocalOnlyRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^kesto:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

// A text shorter than the prefix is no special case: substr stops at its end, so "ab" against
// "abc" compares "ab" with "abc" and gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Joins base, application id and leaf, so data and cache stay in a folder of this application's
// own. The leaf must be relative, because an absolute one would replace everything before it.
std::string app_folder(const char* base, const char* leaf) {
  return (std::filesystem::path(base) / kApplicationId / leaf).string();
}

// The page's edge names are matched exactly, case and hyphen included: "north-east" is found,
// "North-East" or "northeast" gives nullopt, which the resize operation answers with a refusal.
std::optional<GdkWindowEdge> window_edge(std::string_view name) {
  static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"north", GDK_WINDOW_EDGE_NORTH},
      {"south", GDK_WINDOW_EDGE_SOUTH},
      {"east", GDK_WINDOW_EDGE_EAST},
      {"west", GDK_WINDOW_EDGE_WEST},
      {"north-east", GDK_WINDOW_EDGE_NORTH_EAST},
      {"north-west", GDK_WINDOW_EDGE_NORTH_WEST},
      {"south-east", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"south-west", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [edge_name, edge] : kEdges) {
    if (edge_name == name) {
      return edge;
    }
  }
  return std::nullopt;
}

// True when a window of this size at this place shows enough of itself on one of the monitors.
bool on_some_monitor(int x, int y, int width, int height) {
  // With no display there are no monitors to test, so the answer is false and restore_state falls
  // back to centring the window.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return false;
  }
  const GdkRectangle wanted{x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    GdkRectangle common;
    // The overlap has to be at least 100 by 50 on a single monitor; parts on two monitors are not
    // added up. On a 1920x1080 monitor at the origin, a 1000x700 window at x=1820, y=0 overlaps by
    // 100 columns and passes, while at x=1850 only 70 remain and it fails.
    if (gdk_rectangle_intersect(&wanted, &area, &common) && common.width >= 100 &&
        common.height >= 50) {
      return true;
    }
  }
  return false;
}

Json file_paths(GtkSelectionData* data) {
  Json paths = Json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path != nullptr) {
      paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// An allow list: editing, spelling and link copying stay, and whatever is not named here is
// dropped by the default case, including actions such as reload or back. A new entry wanted in the
// menu has to be added here.
bool kept_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return kDeveloperTools;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

MainWindow::MainWindow(DesktopApp& app) : app_(app) {
  // The order of the steps below matters. The saved geometry is applied before the configure and
  // state handlers are connected. The web view exists before they are connected, because a state
  // change emits to view_. The page load comes last, since it needs both content_ and view_.
  window_ = GTK_WINDOW(gtk_application_window_new(app.application()));
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_decorated(window_, FALSE);
  GdkGeometry hints{};
  hints.min_width = kMainWindowMinWidth;
  hints.min_height = kMainWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window_, kMainWindowWidth, kMainWindowHeight);
  restore_state();
  build_web_view();
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  load_page();
}

// Builds the view from the inside out: storage, context with the app scheme, content manager with
// the message channel and bridge script, settings, then the view that ties them together. The
// scheme has to be registered on the context before anything is loaded from it.
void MainWindow::build_web_view() {
  const std::string data = app_folder(g_get_user_data_dir(), "webview");
  const std::string cache = app_folder(g_get_user_cache_dir(), "webview");
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
  // The context holds its own reference to the storage, so the one from creation is given back
  // here; settings and context are released the same way once the view has them.
  g_object_unref(storage);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered below, so no message can arrive while nobody
  // listens.
  g_signal_connect(content_, "script-message-with-reply-received::kesto",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler,
                                                                         nullptr);
  const std::string bridge(bridge_script());
  // Injected at document start, so the bridge is in place before the page's own scripts run, and
  // in the top frame only, so nested frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDeveloperTools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDeveloperTools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The screens are forms, lists and one chart: drawn on the processor they show at once, where
  // GPU compositing first starts an EGL context in the page's process and compiles its shaders
  // (seconds under a software renderer, which is what a machine without a GPU driver gets).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  // The drag handlers run before the web view's own class handlers. For file drags they return
  // TRUE or stop the emission to keep the view from handling them too; other drags pass through
  // untouched.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Starts compiling the filter and returns at once; the page itself is loaded from on_filter_ready.
// Loading it here would let its first requests go out before the filter is attached.
void MainWindow::load_page() {
  const std::string folder = app_folder(g_get_user_cache_dir(), "content-filters");
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  // The bytes are not copied. That works because the rules are a constant with static lifetime;
  // text built at run time would need g_bytes_new instead.
  GBytes* rules = g_bytes_new_static(kLocalOnlyRules, std::strlen(kLocalOnlyRules));
  webkit_user_content_filter_store_save(store, "local-only", rules, nullptr, on_filter_ready, this);
  g_bytes_unref(rules);
}

// Runs on the main loop when the store has finished, attaches the filter and then loads the start
// page. A failure is logged as a warning and the load follows in that case too, so the window does
// not stay empty.
void MainWindow::on_filter_ready(GObject* source, GAsyncResult* result, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(store, result, &error);
  if (filter != nullptr) {
    webkit_user_content_manager_add_filter(window->content_, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    kesto::diagnostic_warning("kesto_backup::desktop",
                              std::string("filtre de contenu indisponible : ") +
                                  (error != nullptr ? error->message : "?"));
    g_clear_error(&error);
  }
  // Releases the reference made in load_page, which was kept until the asynchronous save had
  // ended.
  g_object_unref(store);
  webkit_web_view_load_uri(window->view_, std::string(kAppStartAddress).c_str());
}

// ---------------------------------------------------------------------------------------------
// The page and its scheme

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // Only the path part of the address is looked up, so a query or fragment has no influence on
  // which file is found.
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::optional<UiFile> file = find_ui_file(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the bytes where they lie, with no copy and no free function. They must
  // therefore stay valid until WebKit has read the response, which can be after this method
  // returns.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  // Keeps only the media type: "text/html; charset=utf-8" becomes "text/html". Without a
  // semicolon, find returns npos and the whole text is kept.
  const std::string_view type = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  // Other decisions, such as those about a response, are left to WebKit's default handling by
  // returning FALSE. The cast below is valid only for the two types let through here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The slash after the origin is part of the test: without it, an address whose host merely
  // begins with the same letters would count as the application's own.
  const bool own = starts_with(uri, std::string(kAppOrigin) + "/") || starts_with(uri, "about:");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Reached by foreign addresses and by every new-window request, own ones included, so the view
  // neither leaves the application nor opens a second window. A foreign address is handed to
  // open_external_address only after a user gesture; a script navigating by itself has no effect.
  webkit_policy_decision_ignore(decision);
  if (!own && webkit_navigation_action_is_user_gesture(action)) {
    open_external_address(static_cast<MainWindow*>(self)->window_, uri);
  }
  return TRUE;
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult*, gpointer) {
  // Entries are collected first and removed afterwards, because removing one during the walk would
  // change the list being walked.
  std::vector<WebKitContextMenuItem*> dropped;
  bool any_kept = false;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    // Separators are neither dropped nor counted as kept, so a menu left with separators alone
    // still counts as empty.
    if (webkit_context_menu_item_is_separator(entry)) {
      continue;
    }
    if (kept_in_context_menu(webkit_context_menu_item_get_stock_action(entry))) {
      any_kept = true;
    } else {
      dropped.push_back(entry);
    }
  }
  for (WebKitContextMenuItem* entry : dropped) {
    webkit_context_menu_remove(menu, entry);
  }
  // TRUE tells WebKit not to show the menu, which avoids an empty popup when no entry was kept.
  return any_kept ? FALSE : TRUE;
}

void MainWindow::on_title_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  const char* title = webkit_web_view_get_title(window->view_);
  // A page without a title, or with an empty one, gets the product name, so the window never shows
  // a blank title.
  gtk_window_set_title(window->window_, title != nullptr && *title != '\0' ? title : kProductName);
}

void MainWindow::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason, gpointer) {
  kesto::diagnostic_warning(
      "kesto_backup::desktop",
      "processus de la page arrêté (" + std::to_string(reason) + "), rechargement");
  // Loading the start address brings up a new page process. The page begins afresh, and whatever
  // it held only in memory is gone.
  webkit_web_view_load_uri(view, std::string(kAppStartAddress).c_str());
}

// Receives one JSON request from the page, checks the origin and then the shape, and routes it by
// kind: "command" to the dispatcher, "shell" to handle_shell_request. Returning TRUE tells WebKit
// that the reply is taken care of here, even when it comes later.
gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Allocated on the heap because the answer may be given after this handler has returned. Every
  // path must pass it on to exactly one answer, otherwise the page's call stays pending or is
  // answered twice.
  auto* page = new PageReply(reply, jsc_value_get_context(message));
  const char* address = webkit_web_view_get_uri(window->view_);
  if (address == nullptr || !starts_with(address, std::string(kAppOrigin) + "/")) {
    finish_reply(page, refusal_envelope("origine refusée"));
    return TRUE;
  }
  std::optional<Json> request;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    request = parse_json_strict(text);
    g_free(text);
  }
  // A missing key is covered as well: operator[] adds it as null, which is not a string, so the
  // request is refused. The is_object test must come first, since indexing an array by name would
  // throw.
  if (!request || !request->is_object() || !(*request)["kind"].is_string() ||
      !(*request)["name"].is_string()) {
    finish_reply(page, refusal_envelope("requête illisible"));
    return TRUE;
  }
  const std::string kind = (*request)["kind"].get<std::string>();
  const std::string name = (*request)["name"].get<std::string>();
  // Absent and null arguments differ for commands: without "args" the dispatcher receives "{}",
  // with "args": null it receives an empty string. Shell operations get an empty object for
  // anything that is not an object.
  Json args = request->value("args", Json::object());
  if (kind == "command") {
    window->app_.dispatcher().dispatch(
        name, args.is_null() ? "" : args.dump(), [page](CommandOutcome outcome) {
          Json envelope = envelope_of(outcome);
          // The reply belongs to WebKit and must be finished on the main loop, whatever thread
          // delivers the outcome. The envelope is built beforehand and moved along, so the posted
          // task depends on nothing local to this callback.
          run_on_main([page, envelope = std::move(envelope)] { finish_reply(page, envelope); });
        });
  } else if (kind == "shell") {
    window->handle_shell_request(name, args.is_object() ? args : Json::object(), page);
  } else {
    finish_reply(page, refusal_envelope("requête illisible"));
  }
  return TRUE;
}

// Calls the page's receiver with the name and payload as JSON literals, for example
// ("shell-window-maximized", {"maximized":true}). The && guard makes the call do nothing while the
// page has not defined the receiver, so an event sent that early is lost, not queued.
void MainWindow::emit_to_page(std::string_view name, const Json& payload) {
  if (destroyed_) {
    return;
  }
  // The payload can hold file names, which on Linux need not be valid UTF-8. The replace handler
  // substitutes bad bytes where a strict dump would throw, and the ASCII-only output escapes every
  // other character for the script.
  const std::string script = "window.__KESTO_DESKTOP_EMIT__ && window.__KESTO_DESKTOP_EMIT__(" +
                             Json(name).dump() + ", " +
                             payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---------------------------------------------------------------------------------------------
// Shell operations of the page

void MainWindow::handle_shell_request(const std::string& name, const Json& args, PageReply* reply) {
  // A branch either answers for itself, or hands the reply on, and then returns; or it falls
  // through to the empty success answer at the end. A new branch has to follow one of the two, so
  // that the reply is answered once.
  if (name == "window_minimize") {
    gtk_window_iconify(window_);
  } else if (name == "window_toggle_maximize") {
    // The flag follows the window manager's state events, not this request, so success only means
    // the change was asked for. The page learns of the real change from "shell-window-maximized".
    if (maximized_) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (name == "window_close") {
    // Answered first: the close may end the application.
    finish_reply(reply, answer_envelope(Json()));
    gtk_window_close(window_);
    return;
  } else if (name == "window_start_move") {
    // GTK needs the button, root position and time of the press that began the drag, none of which
    // the page's message carries; they come from on_button_press.
    const Pointer press = last_press();
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                               press.time);
  } else if (name == "window_start_resize") {
    const auto edge = window_edge(args.value("edge", std::string()));
    if (!edge) {
      finish_reply(reply, refusal_envelope("bord de fenêtre inconnu"));
      return;
    }
    const Pointer press = last_press();
    gtk_window_begin_resize_drag(window_, *edge, static_cast<gint>(press.button),
                                 static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                                 press.time);
  } else if (name == "window_is_maximized") {
    finish_reply(reply, answer_envelope(maximized_));
    return;
  } else if (name == "pick_folder") {
    pick_folder(window_, args, reply);
    return;
  } else if (name == "save_text_file") {
    save_text_file(window_, args, reply);
    return;
  } else if (name == "reveal_path") {
    reveal_path(window_, args, reply);
    return;
  } else if (name == "open_external") {
    const std::string address = args.value("url", std::string());
    if (!open_external_address(window_, address)) {
      finish_reply(reply, refusal_envelope("adresse refusée : " + address));
      return;
    }
  } else {
    finish_reply(reply, refusal_envelope("opération inconnue : " + name));
    return;
  }
  finish_reply(reply, answer_envelope(Json()));
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Double and triple click events are skipped, as GDK sends them in addition to the plain press
  // already noted. FALSE lets the web view handle the click as usual.
  if (event->type == GDK_BUTTON_PRESS) {
    window->last_press_ = {event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

MainWindow::Pointer MainWindow::last_press() const {
  // Button 0 stands for no press noted yet. The substitute is the first button at the pointer's
  // present position, so a move or resize can still begin under the pointer.
  if (last_press_.button != 0) {
    return last_press_;
  }
  Pointer pointer{1, 0, 0, GDK_CURRENT_TIME};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_get_position_double(device, nullptr, &pointer.x_root, &pointer.y_root);
  return pointer;
}

// ---------------------------------------------------------------------------------------------
// Drag and drop of files from other programs

bool MainWindow::drag_is_ours(GdkDragContext* context) const {
  // GTK knows the source widget only for drags begun within this application; one from another
  // program gives null and goes on to the target test.
  if (gtk_drag_get_source_widget(context) != nullptr) {
    return false;  // a drag inside the page is the page's business
  }
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
    const bool uri_list = std::strcmp(name, kUriList) == 0;
    g_free(name);
    if (uri_list) {
      return true;
    }
  }
  return false;
}

gboolean MainWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    guint time, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (!window->drag_is_ours(context)) {
    return FALSE;
  }
  // Motion after a leave means the drag is still here, so the pending leave is cancelled and the
  // page sees no interruption.
  if (window->leave_timer_ != 0) {
    g_source_remove(window->leave_timer_);
    window->leave_timer_ = 0;
  }
  // Only the first motion of a drag asks for the data, to tell the page which files are hovering.
  // Later motions just renew the copy status that the source needs.
  if (!window->dragging_) {
    window->dragging_ = true;
    window->dropping_ = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Drags that were not taken up in on_drag_motion go on to the web view's own handler.
  if (!window->dragging_) {
    return;
  }
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (window->leave_timer_ != 0) {
    g_source_remove(window->leave_timer_);
  }
  // The leave is held back for 120 ms. With a drop 5 ms after it, on_drag_drop removes the timer
  // and the page gets only "shell-drop"; with no drop, the timer ends the drag and sends
  // "shell-drag-leave".
  window->leave_timer_ = g_timeout_add(
      kDragLeaveDelayMs,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<MainWindow*>(data);
        w->leave_timer_ = 0;
        if (!w->dropping_) {
          w->dragging_ = false;
          w->emit_to_page("shell-drag-leave", Json());
        }
        return G_SOURCE_REMOVE;
      },
      window);
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  guint time, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (!window->dragging_) {
    return FALSE;
  }
  if (window->leave_timer_ != 0) {
    g_source_remove(window->leave_timer_);
    window->leave_timer_ = 0;
  }
  // Set before the data is requested, because on_drag_data serves both requests and tells hover
  // from drop by this flag alone.
  window->dropping_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void MainWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                              GtkSelectionData* data, guint, guint time, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (!window->dragging_) {
    return;
  }
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  Json payload = Json::object();
  payload["paths"] = file_paths(data);
  if (window->dropping_) {
    // The drag ends here, so both flags are cleared and the next motion counts as a new drag, with
    // its own data request and enter event.
    window->dragging_ = false;
    window->dropping_ = false;
    const bool any = !payload["paths"].empty();
    window->emit_to_page("shell-drop", payload);
    // Success is reported only if at least one local path came out of the list. The FALSE that
    // follows tells the source not to delete its files, since the drop is a copy.
    gtk_drag_finish(context, any, FALSE, time);
  } else {
    window->emit_to_page("shell-drag-enter", payload);
  }
}

// ---------------------------------------------------------------------------------------------
// Showing, hiding, closing, and the remembered state

void MainWindow::show_and_focus() {
  if (destroyed_) {
    return;
  }
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
    // A fresh server time lets the window manager accept the activation of a window whose
    // request does not come from a user event of its own.
    time = gdk_x11_get_server_time(surface);
  }
  gtk_window_present_with_time(window_, time);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void MainWindow::hide() {
  if (destroyed_) {
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  // Hiding need not cause a configure or state event, so the save is scheduled explicitly to
  // record that the window is no longer visible.
  schedule_state_save();
}

bool MainWindow::visible() const {
  // destroyed_ is tested first, because the widget must not be touched after its destruction. A
  // minimised window still counts as visible: GTK's flag only changes with show and hide.
  return !destroyed_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // TRUE stops GTK's default, which would destroy the window; FALSE lets it go ahead, and
  // on_destroy follows. Closing from the page takes this same path through gtk_window_close.
  return window->app_.close_requested() ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // From here on the methods that test this flag leave the GTK objects alone. The pending save is
  // cancelled because it would otherwise fire on a window that is gone.
  window->destroyed_ = true;
  if (window->save_timer_ != 0) {
    g_source_remove(window->save_timer_);
    window->save_timer_ = 0;
  }
  // With its last window gone the application ends.
  g_application_quit(G_APPLICATION(window->app_.application()));
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<MainWindow*>(self)->schedule_state_save();
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  const GdkWindowState state = event->new_window_state;
  // The three flags are updated before the save is scheduled, as save_state uses them to decide
  // whether the current size is worth keeping.
  window->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  window->iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->set_maximized_flag((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  window->schedule_state_save();
  return FALSE;
}

void MainWindow::set_maximized_flag(bool maximized) {
  // State events also arrive for focus or minimising; the page is told only when the maximised
  // state itself has changed.
  if (maximized == maximized_) {
    return;
  }
  maximized_ = maximized;
  Json payload = Json::object();
  payload["maximized"] = maximized;
  emit_to_page("shell-window-maximized", payload);
}

void MainWindow::schedule_state_save() {
  // A running timer is not restarted, so the save falls 400 ms after the first event of a burst.
  // During a long move the state is therefore saved repeatedly instead of being put off until the
  // end.
  if (save_timer_ != 0 || destroyed_) {
    return;
  }
  // Configure and state events come in bursts (a maximise sends both, in either order): the
  // geometry is read once they have settled.
  save_timer_ = g_timeout_add(
      kStateSaveDelayMs,
      [](gpointer data) -> gboolean {
        auto* window = static_cast<MainWindow*>(data);
        // Cleared before saving, since the source ends with this call; a stale id would block
        // every later save.
        window->save_timer_ = 0;
        window->save_state();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::save_state() {
  if (!destroyed_) {
    // Size and place are taken only from a normal window. A window of 1000x700 that is then
    // maximised keeps 1000x700 in state_, so unmaximising after a restart has a sensible size to
    // return to.
    if (!maximized_ && !fullscreen_ && !iconified_) {
      int width = 0;
      int height = 0;
      gtk_window_get_size(window_, &width, &height);
      state_.width = width;
      state_.height = height;
      // Before it is realised the window has no surface on screen, so a position read then would
      // overwrite the remembered one with a meaningless value.
      if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window_, &x, &y);
        state_.x = x;
        state_.y = y;
      }
    }
    state_.maximized = maximized_;
    state_.fullscreen = fullscreen_;
    state_.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    state_.decorated = gtk_window_get_decorated(window_);
  }
  // After destruction the block above is skipped and the state last gathered is written, without
  // asking GTK for anything.
  auto saved = save_window_state(kMainWindowLabel, state_);
  if (!saved) {
    kesto::diagnostic_warning("kesto_backup::desktop",
                              "état de la fenêtre non enregistré : " + saved.error());
  }
}

void MainWindow::restore_state() {
  const auto saved = load_window_state(kMainWindowLabel);
  if (!saved) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    return;
  }
  // Taken over whole, so that a session spent entirely maximised writes the remembered normal size
  // back unchanged.
  state_ = *saved;
  gtk_window_set_default_size(window_, state_.width, state_.height);
  // The position needs both coordinates and a monitor that shows enough of the window. This covers
  // a monitor that has been unplugged since the last save, where the window would open out of
  // reach.
  if (state_.x && state_.y && on_some_monitor(*state_.x, *state_.y, state_.width, state_.height)) {
    gtk_window_move(window_, *state_.x, *state_.y);
  } else {
    // Forgotten as well as ignored: otherwise a save made while the window is maximised would
    // write the unusable place back to the file.
    state_.x.reset();
    state_.y.reset();
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(window_, state_.decorated);
  // Applied after size and position, so that the window has its normal geometry to go back to when
  // it leaves the maximised or fullscreen state.
  if (state_.maximized) {
    gtk_window_maximize(window_);
  }
  if (state_.fullscreen) {
    gtk_window_fullscreen(window_);
  }
  // Whether the window starts shown is the start_minimized setting's choice, not the file's.
}

}  // namespace kesto
