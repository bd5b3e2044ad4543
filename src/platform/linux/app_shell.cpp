// The normal start of the desktop program on GTK 3 and WebKitGTK.
#include "platform/app_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_setup.hpp"
#include "app/updates.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "platform/credentials.hpp"
#include "platform/desktop_linux.hpp"
#include "platform/idle_linux.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/shell_parts.hpp"
#include "platform/linux_facilities.hpp"
#include "platform/single_instance.hpp"
#include "platform/ui_scheme.hpp"
#include "worker/worker.hpp"

namespace corvane {

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr const char* kTrayIconName = "io.corvane.desktop-tray";

[[noreturn]] void end_program(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker, tray and task threads run detached until the very end; leaving
  // without static destructors keeps them from touching torn-down objects.
  ::_exit(code);
}

class GtkMainWindow final : public Window {
 public:
  explicit GtkMainWindow(GtkWidget* window) : window_(window) {}
  std::string label() const override { return std::string(kMainWindowLabel); }
  Status show() override {
    gtk_widget_show(window_);
    return {};
  }
  Status hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Status set_focus() override {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

 private:
  GtkWidget* window_;
};

// Everything the shell keeps for the life of the process.
struct Shell {
  GtkApplication* application = nullptr;
  std::unique_ptr<InstanceLock> instance_lock;
  std::vector<std::string> arguments;
  ShellConfig config;
  std::filesystem::path tray_icon_folder;
  AppContext context;
  AppHooks hooks;
  std::shared_ptr<DesktopApp> handle;
  std::shared_ptr<Window> main_window;
  bool set_up = false;
};

class GtkDesktopApp final : public DesktopApp {
 public:
  explicit GtkDesktopApp(Shell& shell) : shell_(shell) {}

  Result<std::shared_ptr<Tray>> build_tray(const TrayIconConfig& config) override {
    return linux_shell::make_tray_indicator(config, shell_.tray_icon_folder, kTrayIconName);
  }

  std::shared_ptr<Window> find_window(std::string_view label) override {
    if (label != kMainWindowLabel) return nullptr;
    return shell_.main_window;
  }

  void exit(int code) override {
    linux_shell::run_on_main([code] { end_program(code); });
  }

 private:
  Shell& shell_;
};

// The tray host loads the icon by name from a folder, so the built-in image is
// written out once per start.
std::filesystem::path tray_icon_file() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "io.corvane.desktop" /
         (std::string(kTrayIconName) + ".png");
}

// The folder holding the icon, or empty when it could not be written.
std::filesystem::path write_tray_icon(std::string_view png) {
  const std::filesystem::path file = tray_icon_file();
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return {};
  }
  std::filesystem::rename(temporary, file, error);
  return error ? std::filesystem::path() : file.parent_path();
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void set_default_window_icon(const ShellConfig& config) {
  GList* icons = nullptr;
  for (std::string_view png : config.window_icons) {
    if (GdkPixbuf* pixbuf = pixbuf_from_png(png)) icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  return on_window_event(*shell->main_window, WindowEvent::close_requested) ? TRUE : FALSE;
}

void create_main_window(Shell& shell) {
  const WindowConfig& config = shell.config.window;
  GtkWidget* window = gtk_application_window_new(shell.application);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_widget_set_size_request(window, config.min_width, config.min_height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  GtkWidget* page = linux_shell::make_page_view(shell.context);
  gtk_container_add(GTK_CONTAINER(window), page);
  gtk_widget_show(page);
  shell.main_window = std::make_shared<GtkMainWindow>(window);
}

void on_activate(GtkApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // A later activation comes from outside (a second start through the bus);
  // the running instance ignores it.
  if (shell->set_up) {
    on_second_instance(*shell->handle, {}, {});
    return;
  }
  shell->set_up = true;
  g_application_hold(G_APPLICATION(shell->application));
  create_main_window(*shell);
  Status status = setup_app(shell->handle, shell->context, shell->hooks, shell->arguments);
  if (!status) {
    std::fprintf(stderr, "error while setting up the app: %s\n", status.error().c_str());
    end_program(101);
  }
}

// Ended by the session (log-out, shut-down, kill, a service manager) or by a
// terminal's Ctrl-C: leave as the tray's Quit does, so the chunk goes back to
// the pool within Quit's time limit. GLib hands the signal to the main loop,
// where the tray's choices arrive too.
gboolean on_end_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Before set-up nothing has started that could be handed back.
  if (!shell->set_up) end_program(0);
  // Again while quitting: one more quit thread, as when Quit is chosen twice.
  on_tray_menu(shell->handle, shell->context, shell->hooks, "quit");
  return G_SOURCE_CONTINUE;
}

void quit_on_end_signals(Shell& shell) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(signal, on_end_signal, &shell);
}

struct ConfigJob {
  std::optional<Result<ShellConfig>> result;
};

void* build_config_on_thread(void* data) {
  pthread_setname_np(pthread_self(), "shell-config");
  auto* job = static_cast<ConfigJob*>(data);
  job->result.emplace(build_shell_config(ui_content_security_policy(), std::string(kUiStartAddress),
                                         update_feed_address(kDefaultServer), kUpdatePublicKey));
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack.
ShellConfig build_config_or_exit() {
  ConfigJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, build_config_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
    end_program(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "failed to create the generated configuration: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    end_program(101);
  }
  return std::move(job.result->value());
}

AppHooks real_hooks() {
  AppHooks hooks;
  hooks.start_working = [](AppContext& context) {
    start_working(context.shared, context.download, context.idle);
  };
  hooks.pause_working = [](AppContext& context) { (void)pause_working(*context.shared); };
  hooks.read_api_key = [](std::string_view server) { return read_api_key(server); };
  hooks.start_update_loop = [](const std::shared_ptr<DesktopApp>& app, AppContext& context) {
    start_update_loop(app, context);
  };
  hooks.start_finished_jobs_watcher = [](const std::shared_ptr<DesktopApp>& app, AppContext& context) {
    start_finished_jobs_watcher(app, context);
  };
  return hooks;
}

std::filesystem::path own_program_path(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return path;
  return std::filesystem::absolute(argv0, error);
}

// True when another instance runs: it holds the application id on the session
// bus, or, for a desktop without a bus, the lock file in the data folder. The
// lock is taken on every desktop, as the maintenance modes look for it to
// tell whether the program runs on the folder.
bool another_instance_runs(Shell& shell) {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error)) {
    std::fprintf(stderr, "corvane: can't register the application: %s\n", error ? error->message : "");
    g_clear_error(&error);
  } else if (g_application_get_is_remote(G_APPLICATION(shell.application))) {
    return true;
  }
  auto lock = try_lock_instance(instance_lock_path());
  if (!lock) {
    std::fprintf(stderr, "corvane: %s\n", lock.error().c_str());
    return false;
  }
  if (!lock.value()) return true;
  shell.instance_lock = std::move(lock.value());
  return false;
}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  // The shell lives until the process ends through end_program; a start that
  // ends before the event loop (no display, another instance) frees it.
  auto owned_shell = std::make_unique<Shell>();
  Shell* shell = owned_shell.get();
  shell->arguments.assign(argv, argv + argc);

  Settings settings = load_settings();
  shell->context.shared = new_shared(std::move(settings));
  shell->context.submitter = std::make_shared<Submitter>();
  shell->context.update = std::make_shared<UpdateStatus>();
  shell->context.download = std::make_shared<getblender::Status>();

  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "error while running the app: can't open the display\n");
    return 101;
  }

  shell->application = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (another_instance_runs(*shell)) return 0;
  // From here the shell lives as long as the process.
  owned_shell.release();
  quit_on_end_signals(*shell);

  shell->context.opener = make_gio_opener();
  shell->context.dialogs = make_gtk_dialogs();
  shell->context.notifier = make_libnotify_notifier(tray_icon_file().string());
  shell->context.autostart = make_xdg_autostart(own_program_path(argv[0]));
  shell->context.idle = make_system_idle_clock();
  shell->context.run_on_main = [](std::function<void()> work) { linux_shell::run_on_main(std::move(work)); };
  shell->context.tasks = std::make_shared<TaskPool>();
  shell->hooks = real_hooks();

  shell->config = build_config_or_exit();
  shell->tray_icon_folder = write_tray_icon(shell->config.tray_icon);
  shell->handle = std::make_shared<GtkDesktopApp>(*shell);

  set_default_window_icon(shell->config);
  g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
  // The shell reads the arguments itself (--hidden), so GTK sees only the program.
  char* program_only[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(shell->application), 1, program_only);
  std::fprintf(stderr, "error while running the app: the event loop ended (%d)\n", status);
  end_program(101);
}

}  // namespace corvane
