/*
 * Builds the shell's configuration from embedded files, then brings up the tray, the window and
 * the background work, and handles their events. setup_app connects the tray's callbacks to the
 * handlers here and starts a thread that copies the worker's status to the tray once a second. The
 * threads are detached and hold shared pointers to what they use, so they don't depend on a
 * caller's locals. Handlers and threads meet in Shared: its running flag decides what the toggle
 * does, and its loop_alive flag tells the quitting thread when the worker has stopped.
 */
#include "app/app_setup.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/caught.hpp"
#include "foundation/embedded.hpp"
#include "foundation/json_text.hpp"
#include "submit/job_watch.hpp"

namespace corvane {

namespace {

// A thread that cannot be started leaves the program running without it;
// the caller decides what that means. Fails with the system's reason.
Status start_detached(std::function<void()> body) {
  // The catch covers only the start. An exception that leaves body on the new thread would end the
  // whole program, so body must handle its own.
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::exception& error) {
    return fail(json_text::lossy_utf8(error.what()));
  }
}

// The lambda copies both pointers, so the application and the shared state outlive the handler
// that asked to quit.
void start_quit_thread(const std::shared_ptr<DesktopApp>& app, const std::shared_ptr<Shared>& shared) {
  if (auto started = start_detached([app, shared] { quit_when_idle(app, shared); }); !started) {
    // The user asked to quit; without the waiting thread, quit now.
    std::fprintf(stderr, "corvane: can't wait for the worker before quitting: %s\n",
                 started.error().c_str());
    app->exit(0);
  }
}

}  // namespace

// Fails at the first embedded file that is missing, so a program built without its page or an icon
// reports that by name instead of starting incomplete.
Result<ShellConfig> build_shell_config(std::string content_security_policy, std::string start_address,
                                       std::string update_endpoint, std::string update_public_key) {
  ShellConfig config;
  config.app_id = std::string(kAppId);
  config.window = WindowConfig{std::string(kMainWindowLabel), "Corvane", std::move(start_address), 480, 680,
                               420, 560, true, false};
  config.content_security_policy = std::move(content_security_policy);
  if (!embedded::embedded_ui("index.html")) return fail("the page index.html is not built into the program");
  for (const char* name : {"16x16.png", "24x24.png", "32x32.png", "48x48.png", "64x64.png", "256x256.png"}) {
    auto icon = embedded::embedded_icons(name);
    if (!icon) return fail(std::string("the icon ") + name + " is not built into the program");
    config.window_icons.push_back(*icon);
  }
  auto tray_icon = embedded::embedded_icons("64x64.png");
  if (!tray_icon) return fail("the tray icon is not built into the program");
  config.tray_icon = *tray_icon;
  config.update_endpoint = std::move(update_endpoint);
  config.update_public_key = std::move(update_public_key);
  return config;
}

// The ids are what on_tray_menu compares, and tray_status_pass renames "toggle" by its id, so a
// change here must be made there too. The first toggle text is that of a worker not running.
std::vector<TrayMenuItem> tray_menu_items() {
  return {
      TrayMenuItem{"open", "Open Corvane", true, ""},
      TrayMenuItem{"toggle", "Start working", true, ""},
      TrayMenuItem{"quit", "Quit", true, ""},
  };
}

// Only the exact argument counts; "--hidden=1" does not.
bool has_hidden_flag(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--hidden") return true;
  }
  return false;
}

// The saved settings are tested first, so the key is looked up only when work was on and an e-mail
// is saved. An empty read_api_key function means no resuming.
bool should_resume(const Settings& settings,
                   const std::function<std::optional<std::string>(std::string_view)>& read_api_key) {
  if (!settings.working || settings.email.empty()) return false;
  return read_api_key && read_api_key(settings.server).has_value();
}

// Only a tray that can't be built makes this fail. A status thread that won't start is logged and
// the rest goes on, and a hook left empty is skipped.
Status setup_app(const std::shared_ptr<DesktopApp>& app, AppContext& context, const AppHooks& hooks,
                 const std::vector<std::string>& arguments) {
  TrayIconConfig config;
  config.id = std::string(kTrayIconId);
  config.tooltip = "Corvane";
  config.menu = tray_menu_items();
  config.menu_on_left_click = false;
  // The menu callback keeps this plain pointer, so context must live as long as the tray can call
  // back. The application and the hooks are held by copy.
  AppContext* ctx = &context;
  config.on_menu = [app, ctx, hooks](const std::string& item_id) { on_tray_menu(app, *ctx, hooks, item_id); };
  config.on_icon_event = [app](const TrayIconEvent& event) { on_tray_icon(*app, event); };

  auto tray = app->build_tray(config);
  if (!tray) return fail(tray.error());

  std::shared_ptr<Tray> tray_handle = tray.value();
  std::shared_ptr<Shared> shared = context.shared;
  // Captures the two shared pointers and not context, because the detached thread has no end that
  // anyone waits for.
  auto status_loop = [shared, tray_handle] { tray_status_loop(shared, tray_handle); };
  if (auto started = start_detached(status_loop); !started)
    append_log(*shared,
               "Couldn't update the tray icon: can't start its thread: " + started.error());

  if (!has_hidden_flag(arguments)) show_main_window(*app);

  if (hooks.start_update_loop) hooks.start_update_loop(app, context);
  if (hooks.start_finished_jobs_watcher) hooks.start_finished_jobs_watcher(app, context);

  // Comes last, so the tray and the status thread are in place before work resumes.
  if (should_resume(settings_snapshot(*context.shared), hooks.read_api_key) && hooks.start_working) {
    hooks.start_working(context);
  }
  return {};
}

void on_tray_menu(const std::shared_ptr<DesktopApp>& app, AppContext& context, const AppHooks& hooks,
                  std::string_view item_id) {
  if (item_id == "toggle") {
    // Decided by the flag at the moment of the click, not by the menu text, which may lag by about
    // a second.
    if (context.shared->running.load()) {
      if (hooks.pause_working) hooks.pause_working(context);
    } else if (hooks.start_working) {
      hooks.start_working(context);
    }
  } else if (item_id == "open") {
    show_main_window(*app);
  } else if (item_id == "quit") {
    // The working setting stays as it is, so the next start resumes work.
    context.shared->running.exchange(false);
    // The wait happens on its own thread, so the menu handler returns at once. The running flag is
    // cleared first, since the thread only waits and does not itself ask the worker to stop.
    start_quit_thread(app, context.shared);
  }
}

// Only the release of the left button counts, so one click with its press and release opens the
// window once.
void on_tray_icon(DesktopApp& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEventKind::click && event.button == MouseButton::left &&
      event.state == ButtonState::released) {
    show_main_window(app);
  }
}

void start_finished_jobs_watcher(const std::shared_ptr<DesktopApp>&, AppContext& context) {
  auto watch = [notifier = context.notifier, shared = context.shared] {
    watch_finished_jobs(notifier, shared);
  };
  if (auto started = start_detached(watch); !started)
    append_log(*context.shared, "Couldn't start watching your jobs: " + started.error());
}

// A close request hides the window instead, so the tray can bring it back with its contents; true
// is returned for that event alone.
bool on_window_event(Window& window, WindowEvent event) {
  if (event != WindowEvent::close_requested) return false;
  (void)window.hide();
  return true;
}

// Without a main window this does nothing. Focus is asked for last, once the window is no longer
// minimised or hidden.
void show_main_window(DesktopApp& app) {
  auto window = app.find_window(kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance(DesktopApp&, const std::vector<std::string>&, const std::filesystem::path&) {}

std::string tray_tooltip_text(std::string_view status_text) {
  return "Corvane: " + std::string(status_text);
}

// Names what the next click will do, not the present state: a running worker shows "Pause".
std::string toggle_item_text(bool running) { return running ? "Pause" : "Start working"; }

// Returns nothing on success and the error's text if something was thrown. Failures that the tray
// calls merely return are ignored.
std::optional<std::string> tray_status_pass(Shared& shared, Tray& tray) {
  try {
    std::string text;
    {
      // The text is copied under the lock and the tray is called after it, so a slow desktop does
      // not hold up whoever sets the status.
      std::lock_guard lock(shared.status_mutex);
      text = shared.status.text;
    }
    (void)tray.set_tooltip(tray_tooltip_text(text));
    (void)tray.set_item_text("toggle", toggle_item_text(shared.running.load()));
    return std::nullopt;
  } catch (...) {
    return unexpected_error_text();
  }
}

void tray_status_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Tray> tray) {
  std::string reported;
  for (;;) {
    // The next second's pass is the retry; nothing may end this thread.
    try {
      // An error is logged when it differs from the previous pass, which keeps a lasting one from
      // filling the log. A good pass clears the memory: the passes A, A, good, A log the first and
      // the fourth.
      auto failed = tray_status_pass(*shared, *tray);
      if (failed && *failed != reported) append_log(*shared, "Couldn't update the tray icon: " + *failed);
      reported = failed.value_or("");
    } catch (...) {
      // Only the log line's memory can fail here.
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// The worker is checked before any sleep, so quitting is immediate when it is not alive. The
// program exits with 0 whether the worker stopped or the time ran out.
void quit_when_idle(std::shared_ptr<DesktopApp> app, std::shared_ptr<Shared> shared, QuitWait wait) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (!shared->loop_alive.load()) break;
    // The cast drops fractions and the test is "greater than", so a limit of 10 gives up once 11
    // whole seconds have passed: 10.9 s still counts as 10. The steady clock keeps a change of the
    // system time out of it.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (elapsed.count() > wait.max_whole_seconds) break;
    std::this_thread::sleep_for(wait.step);
  }
  app->exit(0);
}

}  // namespace corvane
