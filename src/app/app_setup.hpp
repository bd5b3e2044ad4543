#pragma once
// The desktop side around the one window: the set-up hook the shell runs once
// when its event loop starts, the tray menu and icon handlers, the thread that
// keeps the tray's texts current, window events and the quit thread. All of it
// works through DesktopApp, Window and Tray, so it runs without a desktop in
// tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "foundation/result.hpp"
#include "platform/app_shell.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "shared/shared.hpp"

namespace corvane {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayIconId = "main";

// The fixed values of the window shell that the rest of the program relies on.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_address;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = false;
};

struct ShellConfig {
  std::string app_id;
  WindowConfig window;
  std::string content_security_policy;
  // PNG images of the window icon, smallest first; the tray shows `tray_icon`.
  std::vector<std::string_view> window_icons;
  std::string_view tray_icon;
  std::string update_endpoint;
  std::string update_public_key;
};

inline constexpr std::string_view kAppId = "io.corvane.desktop";

// Fails when a file the shell needs is not built into the program.
Result<ShellConfig> build_shell_config(std::string content_security_policy, std::string start_address,
                                       std::string update_endpoint, std::string update_public_key);

// What the set-up hook and the tray menu call in other modules. The shell
// fills these with the real functions; tests put in recorders.
struct AppHooks {
  std::function<void(AppContext&)> start_working;
  std::function<void(AppContext&)> pause_working;
  std::function<std::optional<std::string>(std::string_view server)> read_api_key;
  // Each starts its background activity and returns at once.
  std::function<void(const std::shared_ptr<DesktopApp>&, AppContext&)> start_update_loop;
  std::function<void(const std::shared_ptr<DesktopApp>&, AppContext&)> start_finished_jobs_watcher;
};

// What the shell puts into AppHooks::start_finished_jobs_watcher: starts
// watch_finished_jobs (submit/job_watch.hpp) on a detached thread with the
// context's notifier and Shared.
void start_finished_jobs_watcher(const std::shared_ptr<DesktopApp>& app, AppContext& context);

// Menu items, tray icon, tray status thread, the window unless --hidden, the
// update task, the finished-jobs watcher, then the resume of work. `arguments`
// are the process arguments, the program's path first. A thread the system
// refuses is named in the activity log and the set-up goes on without it.
Status setup_app(const std::shared_ptr<DesktopApp>& app, AppContext& context, const AppHooks& hooks,
                 const std::vector<std::string>& arguments);

// The three items of the tray menu as they are created.
std::vector<TrayMenuItem> tray_menu_items();

// True when an argument equals "--hidden" exactly.
bool has_hidden_flag(const std::vector<std::string>& arguments);

// Work is resumed when `working` is set, an e-mail is saved and a key is
// stored for the saved server.
bool should_resume(const Settings& settings,
                   const std::function<std::optional<std::string>(std::string_view)>& read_api_key);

void on_tray_menu(const std::shared_ptr<DesktopApp>& app, AppContext& context, const AppHooks& hooks,
                  std::string_view item_id);
void on_tray_icon(DesktopApp& app, const TrayIconEvent& event);

// Returns true when the shell must cancel the close (a close request only
// hides the window).
bool on_window_event(Window& window, WindowEvent event);

void show_main_window(DesktopApp& app);

// A second start of the program: the running instance ignores it.
void on_second_instance(DesktopApp& app, const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_folder);

std::string tray_tooltip_text(std::string_view status_text);
std::string toggle_item_text(bool running);

// One pass of the tray status thread: tooltip from the worker's status text,
// toggle text from `running`. Failures of the tray are ignored. Never throws:
// the text of an unforeseen error is returned instead.
std::optional<std::string> tray_status_pass(Shared& shared, Tray& tray);
// Every second, forever; the first pass at once. An unforeseen error of a
// pass goes to the activity log once, not every second while it lasts.
[[noreturn]] void tray_status_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Tray> tray);

struct QuitWait {
  // The wait ends once more whole seconds than this have passed.
  std::int64_t max_whole_seconds = 14;
  std::chrono::milliseconds step{100};
};

// Waits until no worker thread exists (loop_alive clear) or the time is up,
// then exits the program with code 0.
void quit_when_idle(std::shared_ptr<DesktopApp> app, std::shared_ptr<Shared> shared,
                    QuitWait wait = {});

}  // namespace corvane
