// Opening addresses with the desktop's default handler (GIO), and showing a
// file selected in the file manager through its D-Bus interface.
#include <gio/gio.h>

#include "platform/linux_facilities.hpp"

namespace corvane {

namespace {

// Generous, because the bus may first have to start the file manager.
constexpr int kShowItemsTimeoutMs = 15000;

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

Status launch_default(const std::string& address) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
    return fail("can't open " + address + ": " + message_of(error));
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return fail("can't show " + path.string() + ": " + message_of(error));
  return std::string(uri);
}

// org.freedesktop.FileManager1.ShowItems on the session bus; false where no
// bus or no file manager answers.
bool show_items(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  return reply != nullptr;
}

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& address) override { return launch_default(address); }

  Status reveal(const std::filesystem::path& item) override {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(item, ignored).lexically_normal();
    auto uri = file_uri(absolute);
    if (!uri) return fail(uri.error());
    if (show_items(*uri)) return {};
    auto folder = file_uri(absolute.parent_path());
    if (!folder) return fail(folder.error());
    return launch_default(*folder);
  }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace corvane
