// Desktop notifications over libnotify, on a thread of their own with its own main context.
#include <libnotify/notify.h>

#include "app/commands/app_commands.h"
#include "app/db/data_dir.h"
#include "shell/desktop/desktop_internal.h"

namespace kesto {

Notifier::Notifier() {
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
    }
    NotifyNotification* notification =
        notify_notification_new(next.first.c_str(), next.second.c_str(), nullptr);
    notify_notification_set_hint(notification, "desktop-entry",
                                 g_variant_new_string(kApplicationId));
    GError* error = nullptr;
    notify_notification_show(notification, &error);  // a refusal is dropped
    g_clear_error(&error);
    g_object_unref(notification);
  }
}

}  // namespace kesto
