// Desktop notifications over libnotify, on a thread of their own with its own main context.
#include <libnotify/notify.h>

#include "app/commands/app_commands.h"
#include "app/db/data_dir.h"
#include "shell/desktop/desktop_internal.h"

namespace kesto {
namespace {

// Whether the notification server reads the body as markup, where a job name holding & or <
// would be garbled or make the server drop the notification.
bool server_reads_body_markup() {
  GList* capabilities = notify_get_server_caps();
  bool markup = false;
  for (GList* item = capabilities; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) {
      markup = true;
    }
  }
  g_list_free_full(capabilities, g_free);
  return markup;
}

// The body as the server must receive it to show the text as it is.
std::string body_for_server(const std::string& body, bool markup) {
  if (!markup) {
    return body;
  }
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  std::string text = escaped;
  g_free(escaped);
  return text;
}

}  // namespace

Notifier::Notifier(std::string icon) : icon_(std::move(icon)) {
  std::thread([this] { serve(); }).detach();
}

void Notifier::show(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(title), std::move(body));
  }
  ready_.notify_one();
}

void Notifier::serve() {
  // libnotify's D-Bus proxy delivers its signals to the context that was the thread's default
  // when it was made: this thread's own, so that nothing of it runs on the main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool ready = notify_init(kProductName);
  bool markup = ready && server_reads_body_markup();
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // What the service sent back since the last notification (closed signals) is handled here.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (!ready) {
      ready = notify_init(kProductName);
      if (!ready) {
        continue;
      }
      markup = server_reads_body_markup();
    }
    const std::string body = body_for_server(next.second, markup);
    NotifyNotification* notification = notify_notification_new(
        next.first.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str());
    notify_notification_set_hint(notification, "desktop-entry",
                                 g_variant_new_string(kApplicationId));
    GError* error = nullptr;
    notify_notification_show(notification, &error);  // a refusal is dropped
    g_clear_error(&error);
    g_object_unref(notification);
  }
}

}  // namespace kesto
