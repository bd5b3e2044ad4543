// The GIO opener against handlers this test installs as the desktop's
// defaults, and a stand-in file manager on the test's own session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux_facilities.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// An upper limit only: the waits below return as soon as their condition holds.
constexpr auto kPatience = std::chrono::seconds(60);

// GIO reads the XDG folders once per process, so they are set up before any
// test runs: a "browser" for https and a "file manager" for folders, each
// writing the address it was started with into its own record file.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto data = root_.path() / "data";
    const auto config = root_.path() / "config";
    // Stays empty. The system-wide XDG paths point here, so handlers installed on the machine
    // cannot take part.
    std::filesystem::create_directories(root_.path() / "system");
    for (const char* role : {"browser", "files"}) {
      const auto script = root_.path() / (std::string(role) + ".sh");
      // Appends one line for each start, so the number of lines in the record is the number of
      // times the handler was opened.
      write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + record(role).string() + "\"\n");
      ::chmod(script.c_str(), 0755);
      // The file name has to match the one in mimeapps.list below, and %u is where GIO puts the
      // address.
      write_file(data / "applications" / ("corvane-test-" + std::string(role) + ".desktop"),
                 "[Desktop Entry]\nType=Application\nName=Test " + std::string(role) + "\nExec=" +
                     script.string() + " %u\nMimeType=" +
                     (std::string(role) == "browser" ? "x-scheme-handler/https;" : "inode/directory;") +
                     "\n");
    }
    write_file(config / "mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/https=corvane-test-browser.desktop\n"
               "inode/directory=corvane-test-files.desktop\n");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_.path() / "system").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_.path() / "system").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
  }

  static std::filesystem::path record(const std::string& role) { return root_.path() / (role + ".log"); }

  // Waits until the role's record holds `count` lines; returns them.
  static std::vector<std::string> wait_for_lines(const std::string& role, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      // The whole record is read again on each pass, so lines from the pass before must go or they
      // would count twice.
      lines.clear();
      std::string text = read_file(record(role));
      std::size_t start = 0;
      // Takes only lines that end in a newline, so an address still being written is left for a
      // later pass.
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
      // At the deadline the caller gets what there is, perhaps nothing; the tests use at(0), which
      // then throws instead of reading past the end.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

 private:
  static TempDir root_;
};
TempDir Desktop::root_;
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it; the constant exists so that the call has a place to happen.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// org.freedesktop.FileManager1 on the session bus, served on its own thread.
class FakeFileManager {
 public:
  // Returns once serve() has set ready_. The thread writes owns_name_ and loop_ before it sets
  // ready_ under the mutex, so both can be read after this wait.
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return ready_; });
  }
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }

  // Returns a copy made under the lock, because on_call adds to the list from the serving thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // The argument types here, "as" and "s", must agree with the format on_call unpacks.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startup_id' direction='in'/></method>"
      "</interface></node>";

  // GDBus takes a plain C callback, so the object comes back through the user data given at
  // registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The iterator is newly allocated and freed below. The "&s" strings are borrowed from
      // parameters, and push_back copies them.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    // Answers after the addresses are recorded, so a caller that waits for the reply finds them in
    // shown().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread's default at that moment, here the one this thread's loop runs.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // Opens a connection of its own. g_bus_get_sync would hand out the one shared by the whole
    // process, and this one is closed at the end.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object goes up before the name is requested, so whoever finds the name on the bus also
      // finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 answer = 0;
        g_variant_get(owned, "(u)", &answer);
        owns_name_ = answer == 1;  // the primary owner
        g_variant_unref(owned);
      }
      g_dbus_node_info_unref(node);
    }
    g_clear_error(&error);
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      // Set even when the connection failed, so the constructor does not sit out its full wait;
      // owns_name() then tells that the name was not gained.
      ready_ = true;
      changed_.notify_all();
    }
    if (bus != nullptr) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (bus != nullptr) {
      // Closing the connection makes the bus drop the name.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owns_name_ = false;
  std::vector<std::string> shown_;
};

TEST(Opener, OpenUrlStartsTheDefaultHandlerWithTheAddress) {
  auto opener = make_gio_opener();
  ASSERT_TRUE(opener->open_url("https://pool.example/jobs?x=1").ok());
  EXPECT_EQ(Desktop::wait_for_lines("browser", 1).at(0), "https://pool.example/jobs?x=1");
}

TEST(Opener, OpenUrlWithoutAHandlerFailsWithTheAddress) {
  auto opener = make_gio_opener();
  Status opened = opener->open_url("corvane-nothing-handles-this:x");
  ASSERT_FALSE(opened.ok());
  // A result of 0 means the message starts with this text; what follows the colon is left open,
  // since its wording is not this test's concern.
  EXPECT_EQ(opened.error().rfind("can't open corvane-nothing-handles-this:x: ", 0), 0u) << opened.error();
}

// Both reveal cases share one process-wide file-manager name, so they run in
// one test: first without a file manager (the folder opens), then with one.
TEST(Opener, RevealShowsTheItemInTheFileManagerOrOpensItsFolder) {
  TempDir folder;
  // The space makes the path and its URI differ: the URI has %20 in its place.
  const auto item = folder.path() / "frame 0001.png";
  write_file(item, "png");
  auto opener = make_gio_opener();

  ASSERT_TRUE(opener->reveal(item).ok());
  // GIO hands a local folder to a handler as its path.
  EXPECT_EQ(Desktop::wait_for_lines("files", 1).at(0), folder.path().string());

  // Created only now, because the first reveal has to find no file manager on the bus.
  FakeFileManager file_manager;
  ASSERT_TRUE(file_manager.owns_name());
  ASSERT_TRUE(opener->reveal(item).ok());
  gchar* item_uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  EXPECT_EQ(file_manager.shown(), std::vector<std::string>{item_uri});
  g_free(item_uri);
  // The folder was not opened a second time.
  EXPECT_EQ(Desktop::wait_for_lines("files", 1).size(), 1u);
}

}  // namespace
}  // namespace corvane
