/*
 * Shows desktop notifications through libnotify, starting the library on the first one and leaving
 * it started for later ones. Each notification asks the server what it supports, adapts the body
 * to that, and is sent synchronously. One mutex is held throughout, so concurrent callers take
 * turns.
 */
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/desktop_linux.hpp"

namespace corvane {

namespace {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  // Never sees null, since unique_ptr skips its deleter for an empty pointer.
  void operator()(GError* error) const { g_error_free(error); }
};

// An empty capability list gives false, so the body then goes out unescaped.
bool server_renders_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* item = caps; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string icon) : icon_(std::move(icon)) {}

  Status notify(const std::string& title, const std::string& body) override {
    // Taken before the init check, so two first callers can't both start the library.
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init("Corvane")) {
      return fail("the notification service can't be started");
    }
    // Job names and server texts are text: a server that reads markup in the
    // body gets them escaped.
    std::string shown_body = body;
    if (server_renders_body_markup()) {
      // For example, "a & b" becomes "a &amp; b", which the server renders as the original text.
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      shown_body = escaped;
      g_free(escaped);
    }
    // An empty icon name is passed as null, meaning no icon.
    std::unique_ptr<NotifyNotification, GObjectDeleter> notification(notify_notification_new(
        title.c_str(), shown_body.c_str(), icon_.empty() ? nullptr : icon_.c_str()));
    notify_notification_set_app_name(notification.get(), "Corvane");
    notify_notification_set_hint_string(notification.get(), "desktop-entry", "io.corvane.desktop");
    GError* raw_error = nullptr;
    if (!notify_notification_show(notification.get(), &raw_error)) {
      std::unique_ptr<GError, GErrorDeleter> error(raw_error);
      return fail(error ? error->message : "no notification service answered");
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string icon_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier(std::string icon) {
  return std::make_shared<LibnotifyNotifier>(std::move(icon));
}

}  // namespace corvane
