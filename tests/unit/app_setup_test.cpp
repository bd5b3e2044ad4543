/*
 * Checks how the program is wired together at start-up and how it reacts to its tray, its window
 * and quitting, without a real desktop. FakeApp hands out a window and a tray that write into its
 * one Journal, while recording_hooks notes in a HookCalls which background tasks were asked for; a
 * test drives a function such as setup_app or on_tray_menu and then compares the two records. A
 * successful set-up starts a tray status thread that writes to the journal at its own pace, so
 * those tests wait for its entries or filter them out. The RefusedThreads pair swaps in real hooks
 * and runs them in a child process that has no room for threads.
 */
#include "app/app_setup.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/updates.hpp"
#include "support/paths.hpp"
#include "support/thread_limit.hpp"
#include "worker/worker.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Calls on the window and the tray land in one journal, in order.
struct Journal {
  // Guards calls: the tray status thread adds entries while the test thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void add(std::string call) {
    {
      // The lock ends with this inner block, before the notification, so a woken waiter can take
      // the mutex at once.
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  // Returns a copy, so a test can loop over it without the lock while other threads keep adding.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Searches the whole history for an exact match, so a call made before the wait began returns
  // true at once. Because old entries count, waiting twice for the same text doesn't prove that it
  // was journaled twice. Returns false once the limit passes without a match.
  bool wait_for(const std::string& call, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }
};

class FakeWindow final : public Window {
 public:
  // Only a reference is kept, so the journal must outlive the window.
  explicit FakeWindow(Journal& journal) : journal_(journal) {}
  std::string label() const override { return "main"; }
  Status show() override { return step("show"); }
  Status hide() override { return step("hide"); }
  Status unminimize() override { return step("unminimize"); }
  Status set_focus() override { return step("focus"); }
  // Takes the bare step name, such as "hide" or "focus", without the "window." prefix that the
  // journal shows.
  std::string failing;  // the step that reports a failure

 private:
  // Journals before deciding on failure, so a refused step still appears in the record and tests
  // can see that it was tried.
  Status step(const std::string& name) {
    journal_.add("window." + name);
    if (name == failing) return fail("window refused " + name);
    return {};
  }
  Journal& journal_;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(Journal& journal, bool failing = false) : journal_(journal), failing_(failing) {}
  Status set_tooltip(const std::string& text) override {
    journal_.add("tooltip=" + text);
    // Both branches are made a Status so that the conditional has one type. The text is journaled
    // first, even when the tray then fails.
    return failing_ ? Status(fail("tray gone")) : Status();
  }
  Status set_item_text(const std::string& id, const std::string& text) override {
    journal_.add(id + "=" + text);
    return failing_ ? Status(fail("tray gone")) : Status();
  }

 private:
  Journal& journal_;
  bool failing_;
};

class FakeApp final : public DesktopApp {
 public:
  // Must stay declared before window: members are initialised in order, and the window's
  // initialiser binds to this journal.
  Journal journal;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(journal);
  bool has_window = true;
  // When set, build_tray reports this text as its error and tray_config stays empty.
  std::optional<std::string> tray_failure;
  std::optional<TrayIconConfig> tray_config;

  // The attempt is journaled before the outcome is known, so a failed build also leaves
  // "build_tray" behind; the configuration is kept only on success.
  Result<std::shared_ptr<Tray>> build_tray(const TrayIconConfig& config) override {
    journal.add("build_tray");
    if (tray_failure) return fail(*tray_failure);
    tray_config = config;
    return std::shared_ptr<Tray>(std::make_shared<FakeTray>(journal));
  }
  std::shared_ptr<Window> find_window(std::string_view label) override {
    // A null pointer stands for a missing window; a label other than "main" gets the same answer,
    // so code asking for the wrong window shows up as a window that never moves.
    if (!has_window || label != "main") return nullptr;
    return window;
  }
  void exit(int code) override { journal.add("exit " + std::to_string(code)); }
};

// Key lookups are kept apart from the other calls, so a test can compare the list of started tasks
// exactly whether or not a key was read.
struct HookCalls {
  std::vector<std::string> calls;
  std::vector<std::string> key_lookups;
};

// The hooks hold record by reference, so it must outlive them; the stored key is copied into its
// hook. Without a key argument, each lookup answers that none is stored.
AppHooks recording_hooks(HookCalls& record, std::optional<std::string> stored_key = std::nullopt) {
  AppHooks hooks;
  hooks.start_working = [&record](AppContext&) { record.calls.push_back("start_working"); };
  hooks.pause_working = [&record](AppContext&) { record.calls.push_back("pause_working"); };
  hooks.read_api_key = [&record, stored_key](std::string_view server) {
    record.key_lookups.emplace_back(server);
    return stored_key;
  };
  hooks.start_update_loop = [&record](const std::shared_ptr<DesktopApp>& app, AppContext&) {
    // A null app is recorded under another text, which makes the exact comparisons in the tests
    // fail instead of hiding it.
    record.calls.push_back(app ? "update_loop" : "update_loop without app");
  };
  hooks.start_finished_jobs_watcher = [&record](const std::shared_ptr<DesktopApp>& app, AppContext&) {
    record.calls.push_back(app ? "jobs_watcher" : "jobs_watcher without app");
  };
  return hooks;
}

// Fills in only the shared state and the download status. A test whose hooks use more of the
// context, like the child test below, has to set the rest itself.
AppContext context_with(Settings settings) {
  AppContext context;
  context.shared = new_shared(std::move(settings));
  context.download = std::make_shared<getblender::Status>();
  return context;
}

// Together with a stored key, these settings meet the conditions under which setup_app resumes
// work. Tests start from here and take one condition away.
Settings logged_in_and_working() {
  Settings settings = default_settings();
  settings.server = "https://pool.test";
  settings.email = "ada@example.org";
  settings.working = true;
  return settings;
}

TEST(SetupApp, BuildsTheTrayShowsTheWindowAndStartsTheBackgroundTasks) {
  auto app = std::make_shared<FakeApp>();
  AppContext context = context_with(default_settings());
  HookCalls record;
  ASSERT_TRUE(setup_app(app, context, recording_hooks(record), {"/usr/bin/corvane"}).ok());

  // An ASSERT, because the next line dereferences the optional; the size check below protects the
  // indexing in the loop in the same way.
  ASSERT_TRUE(app->tray_config.has_value());
  const TrayIconConfig& tray = *app->tray_config;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Corvane");
  EXPECT_FALSE(tray.menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected_items = {
      {"open", "Open Corvane"}, {"toggle", "Start working"}, {"quit", "Quit"}};
  for (std::size_t i = 0; i < expected_items.size(); ++i) {
    EXPECT_EQ(tray.menu[i].id, expected_items[i].first);
    EXPECT_EQ(tray.menu[i].text, expected_items[i].second);
    EXPECT_TRUE(tray.menu[i].enabled);
    EXPECT_TRUE(tray.menu[i].accelerator.empty());
  }

  auto calls = app->journal.snapshot();
  auto window_calls = std::vector<std::string>();
  for (const auto& call : calls) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the call begins with "window.". The filter is needed because the status thread may slip its
    // own entries in between.
    if (call.rfind("window.", 0) == 0) window_calls.push_back(call);
  }
  EXPECT_EQ(window_calls, (std::vector<std::string>{"window.unminimize", "window.show", "window.focus"}));
  // The exact list also shows that start_working was not called: the default settings give nothing
  // to resume.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"update_loop", "jobs_watcher"}));

  // The tray status thread's first pass runs at once.
  EXPECT_TRUE(app->journal.wait_for("tooltip=Corvane: Paused"));
  EXPECT_TRUE(app->journal.wait_for("toggle=Start working"));
}

TEST(SetupApp, HiddenStartBuildsEverythingButShowsNoWindow) {
  auto app = std::make_shared<FakeApp>();
  AppContext context = context_with(default_settings());
  HookCalls record;
  ASSERT_TRUE(setup_app(app, context, recording_hooks(record), {"/usr/bin/corvane", "--hidden"}).ok());
  EXPECT_TRUE(app->tray_config.has_value());
  EXPECT_EQ(record.calls, (std::vector<std::string>{"update_loop", "jobs_watcher"}));
  EXPECT_TRUE(app->journal.wait_for("tooltip=Corvane: Paused"));
  // Only the window entries are ruled out, since build_tray and the status texts still belong in a
  // hidden start's journal.
  for (const auto& call : app->journal.snapshot()) EXPECT_NE(call.rfind("window.", 0), 0u) << call;
}

TEST(SetupApp, ATrayThatCannotBeBuiltEndsTheSetUpBeforeAnythingElse) {
  auto app = std::make_shared<FakeApp>();
  app->tray_failure = "no status notifier";
  AppContext context = context_with(logged_in_and_working());
  HookCalls record;
  // Settings and key would allow a resume here, so an empty hook record proves that the failed
  // tray stopped the set-up, not that a condition was missing.
  Status status = setup_app(app, context, recording_hooks(record, "key"), {"corvane"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no status notifier");
  // With no tray there is no status thread adding entries, so the whole journal can be compared.
  EXPECT_EQ(app->journal.snapshot(), (std::vector<std::string>{"build_tray"}));
  EXPECT_TRUE(record.calls.empty());
}

TEST(SetupApp, ResumesWorkOnlyWhenWorkingWithAnEmailAndAStoredKey) {
  struct Case {
    const char* name;
    bool working;
    const char* email;
    std::optional<std::string> key;
    bool resumes;
  };
  // The first case meets all three conditions; the others each drop exactly one, so a wrong result
  // points at the condition that was ignored.
  const Case cases[] = {
      {"all three", true, "ada@example.org", "k3y", true},
      {"not working", false, "ada@example.org", "k3y", false},
      {"no e-mail", true, "", "k3y", false},
      {"no key for the server", true, "ada@example.org", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = logged_in_and_working();
    settings.working = c.working;
    settings.email = c.email;
    auto app = std::make_shared<FakeApp>();
    AppContext context = context_with(settings);
    HookCalls record;
    ASSERT_TRUE(setup_app(app, context, recording_hooks(record, c.key), {"corvane", "--hidden"}).ok());
    // Searched for rather than compared as a list, because the update loop and the jobs watcher
    // are recorded in each case too.
    const bool started =
        std::find(record.calls.begin(), record.calls.end(), "start_working") != record.calls.end();
    EXPECT_EQ(started, c.resumes);
    if (c.working && *c.email) {
      EXPECT_EQ(record.key_lookups, (std::vector<std::string>{"https://pool.test"}));
    } else {
      EXPECT_TRUE(record.key_lookups.empty());
    }
    // Resuming or not never rewrites the working setting.
    EXPECT_EQ(settings_snapshot(*context.shared).working, c.working);
  }
}

TEST(TrayMenu, EachItemDoesItsOwnThing) {
  struct Case {
    const char* item;
    bool running;
    std::vector<std::string> hook_calls;
    bool shows_window;
  };
  // The same "toggle" id pauses or starts depending on running alone. Ids match exactly, so "Open"
  // with a capital does nothing, like an unknown id.
  const Case cases[] = {
      {"toggle", true, {"pause_working"}, false},
      {"toggle", false, {"start_working"}, false},
      {"open", false, {}, true},
      {"Open", false, {}, false},
      {"", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + (c.running ? " running" : ""));
    auto app = std::make_shared<FakeApp>();
    AppContext context = context_with(default_settings());
    context.shared->running = c.running;
    HookCalls record;
    on_tray_menu(app, context, recording_hooks(record), c.item);
    EXPECT_EQ(record.calls, c.hook_calls);
    auto calls = app->journal.snapshot();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "window.show") != calls.end(), c.shows_window);
  }
}

TEST(TrayMenu, QuitClearsRunningAndExitsAtOnceWithoutAWorker) {
  auto app = std::make_shared<FakeApp>();
  Settings settings = logged_in_and_working();
  AppContext context = context_with(settings);
  context.shared->running = true;
  HookCalls record;
  on_tray_menu(app, context, recording_hooks(record), "quit");
  EXPECT_FALSE(context.shared->running.load());
  // Waiting instead of reading the journal keeps the test independent of which thread calls exit.
  EXPECT_TRUE(app->journal.wait_for("exit 0"));
  EXPECT_TRUE(record.calls.empty());
  // Quitting clears the running flag but leaves the working setting on, and that setting is what
  // setup_app looks at to resume on the next start.
  EXPECT_TRUE(settings_snapshot(*context.shared).working);
}

TEST(QuitWhenIdle, WaitsForTheWorkerThreadToEnd) {
  auto app = std::make_shared<FakeApp>();
  auto shared = new_shared(default_settings());
  shared->loop_alive = true;
  // quit_when_idle blocks until the worker has ended, so it needs a thread of its own. The thread
  // borrows app and shared by reference and must be joined before they go out of scope.
  std::thread quitter([&] { quit_when_idle(app, shared); });
  // Expected to time out: half a second passes with loop_alive still set, and no exit may come in
  // that time.
  EXPECT_FALSE(app->journal.wait_for("exit 0", 500ms));
  shared->loop_alive = false;
  EXPECT_TRUE(app->journal.wait_for("exit 0"));
  quitter.join();
  EXPECT_EQ(app->journal.snapshot(), (std::vector<std::string>{"exit 0"}));
}

TEST(QuitWhenIdle, GivesUpOnceMoreWholeSecondsThanTheLimitHavePassed) {
  auto app = std::make_shared<FakeApp>();
  auto shared = new_shared(default_settings());
  shared->loop_alive = true;
  const auto started = std::chrono::steady_clock::now();
  // The limit is 0 whole seconds and loop_alive stays set, so only the limit can end the wait.
  // After 980 ms the whole seconds passed are still 0, which is not more than 0; the exit comes
  // once a full second is reached, hence the lower bound of 1s.
  quit_when_idle(app, shared, QuitWait{0, 20ms});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(app->journal.snapshot(), (std::vector<std::string>{"exit 0"}));
}

TEST(TrayIcon, OnlyReleasingTheLeftButtonShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  using K = TrayIconEventKind;
  // Each later case changes one field of the first, the only one that shows the window. A press
  // followed by a release thus shows it once, not twice.
  const Case cases[] = {
      {{K::click, MouseButton::left, ButtonState::released}, true},
      {{K::click, MouseButton::left, ButtonState::pressed}, false},
      {{K::click, MouseButton::right, ButtonState::released}, false},
      {{K::click, MouseButton::middle, ButtonState::released}, false},
      {{K::double_click, MouseButton::left, ButtonState::released}, false},
      {{K::enter, MouseButton::left, ButtonState::released}, false},
      {{K::move, MouseButton::left, ButtonState::released}, false},
      {{K::leave, MouseButton::left, ButtonState::released}, false},
  };
  for (const Case& c : cases) {
    // A fresh app for each event, so a journal that isn't empty can only come from this event.
    FakeApp app;
    on_tray_icon(app, c.event);
    EXPECT_EQ(!app.journal.snapshot().empty(), c.shows)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
        << static_cast<int>(c.event.state);
  }
}

TEST(WindowEvents, ACloseRequestOnlyHidesTheWindow) {
  Journal journal;
  FakeWindow window(journal);
  EXPECT_TRUE(on_window_event(window, WindowEvent::close_requested));
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"window.hide"}));

  window.failing = "hide";
  // The result stays true even though hiding was refused: it tells that the close request was
  // dealt with, not that the window went away.
  EXPECT_TRUE(on_window_event(window, WindowEvent::close_requested));

  // A second journal, because the first already holds the hide calls and could not be checked for
  // being empty.
  Journal other_journal;
  FakeWindow other(other_journal);
  EXPECT_FALSE(on_window_event(other, WindowEvent::other));
  EXPECT_TRUE(other_journal.snapshot().empty());
}

TEST(ShowMainWindow, GoesOnPastFailedStepsAndDoesNothingWithoutAWindow) {
  FakeApp app;
  // The very first step fails, so the two entries after it show that an error doesn't cut the
  // sequence short.
  app.window->failing = "unminimize";
  show_main_window(app);
  EXPECT_EQ(app.journal.snapshot(), (std::vector<std::string>{"window.unminimize", "window.show", "window.focus"}));

  FakeApp windowless;
  windowless.has_window = false;
  show_main_window(windowless);
  EXPECT_TRUE(windowless.journal.snapshot().empty());
}

TEST(HiddenFlag, MatchesTheWholeArgumentOnly) {
  // The flag counts at any position, even as the first argument, where a program name usually
  // stands. Case, dashes and surrounding spaces must match exactly, and "--hidden=1" is a
  // different argument.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"corvane", "--hidden"}, true},
      {{"--hidden"}, true},
      {{"corvane", "--other", "--hidden"}, true},
      {{"corvane"}, false},
      {{"corvane", "--hidden=1"}, false},
      {{"corvane", "--HIDDEN"}, false},
      {{"corvane", "-hidden"}, false},
      {{"corvane", " --hidden"}, false},
      {{}, false},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(has_hidden_flag(arguments), expected) << ::testing::PrintToString(arguments);
  }
}

TEST(TrayStatus, ShowsTheWorkerTextAndTheToggleForRunning) {
  Journal journal;
  auto shared = new_shared(default_settings());
  // The quotes and angle brackets must reach the tooltip unchanged, without any escaping.
  set_status(*shared, "rendering", "Rendering frames 1-4 of \"Shot <1>\"");
  shared->running = true;
  FakeTray tray(journal);
  tray_status_pass(*shared, tray);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"tooltip=Corvane: Rendering frames 1-4 of \"Shot <1>\"",
                                                          "toggle=Pause"}));

  // A tray that fails is ignored; the pass still sets both texts.
  Journal failing_journal;
  FakeTray failing(failing_journal, true);
  shared->running = false;
  // An empty result means that the pass met no unforeseen error; a failed Status from the tray
  // doesn't count as one, unlike the exception in the next test.
  EXPECT_FALSE(tray_status_pass(*shared, failing));
  EXPECT_EQ(failing_journal.snapshot().back(), "toggle=Start working");
}

// The tray thread runs for ever: a tray that throws ends the pass with the
// error's text, never the thread (and with it the program).
TEST(TrayStatus, AnUnforeseenErrorEndsOnlyThePass) {
  class ThrowingTray final : public Tray {
   public:
    Status set_tooltip(const std::string&) override { throw std::runtime_error("the tray broke"); }
    Status set_item_text(const std::string&, const std::string&) override { return {}; }
  };
  auto shared = new_shared(default_settings());
  ThrowingTray tray;
  std::optional<std::string> failed;
  EXPECT_NO_THROW(failed = tray_status_pass(*shared, tray));
  // Comparing the optional with a text also fails when it is empty, so a swallowed exception would
  // not pass.
  EXPECT_EQ(failed, "unexpected error: the tray broke");
}

// Lines are "hh:mm:ss  " and the message.
std::size_t log_lines_starting(Shared& shared, const std::string& text) {
  std::lock_guard lock(shared.log_mutex);
  std::size_t count = 0;
  // The time takes characters 0 to 7, so the two spaces before the message must sit at index 8.
  // The comparison adds 1 for a matching line and 0 otherwise.
  for (const auto& line : shared.log) count += line.find("  " + text) == 8;
  return count;
}

// Threads the system refuses to start: the set-up and the tray's items go on,
// let nothing out into the shell, and say why in the activity log.
TEST(RefusedThreads, LeaveTheSetUpAndTheTrayWorking) {
  // The filter has to match the suite name of the test below; renaming one without the other would
  // leave the child with nothing to run.
  testing::expect_child_passes("RefusedThreadsChild.*");
}

// The child side of RefusedThreads.LeaveTheSetUpAndTheTrayWorking.
TEST(RefusedThreadsChild, SetUpResumeAndTray) {
  // In an ordinary run this process has threads to spare and the refusals checked below would not
  // happen.
  if (!testing::is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  testing::TempDir home;
  testing::ScopedEnv home_env("CORVANE_DESKTOP_HOME", home.path().c_str());
  Settings settings = logged_in_and_working();
  // A chosen path is the only one tried, so this missing file hides an installed Blender and
  // forces start_working to ask for a download.
  settings.blender = (home.path() / "no-blender-here").string();
  auto app = std::make_shared<FakeApp>();
  AppContext context = context_with(settings);
  context.submitter = std::make_shared<Submitter>();
  context.update = std::make_shared<UpdateStatus>();
  AppHooks hooks;
  hooks.start_working = [](AppContext& c) { start_working(c.shared, c.download, c.idle); };
  hooks.read_api_key = [](std::string_view) { return std::optional<std::string>("k3y"); };
  hooks.start_update_loop = start_update_loop;
  hooks.start_finished_jobs_watcher = start_finished_jobs_watcher;
  // Comes after the preparations and right before the set-up, so that the refusals hit the threads
  // under test.
  ASSERT_TRUE(testing::leave_no_room_for_threads(4 << 20));

  // The set-up still succeeds: each refused thread costs only its own feature and leaves one line
  // in the activity log.
  ASSERT_TRUE(setup_app(app, context, hooks, {"corvane", "--hidden"}).ok());
  Shared& shared = *context.shared;
  EXPECT_EQ(log_lines_starting(shared, "Couldn't update the tray icon: can't start its thread: "),
            1u);
  EXPECT_EQ(log_lines_starting(shared, "Couldn't start the app-update task: "), 1u);
  EXPECT_EQ(log_lines_starting(shared, "Couldn't start watching your jobs: "), 1u);
  // The resume asked for a download that never began: the slot is free.
  const std::string refused = "Couldn't download Blender: can't start the download: ";
  EXPECT_EQ(log_lines_starting(shared, refused), 1u);
  EXPECT_FALSE(context.download->busy.load());

  // The tray's Start tries again rather than finding the slot taken.
  on_tray_menu(app, context, hooks, "toggle");
  // The log keeps the line from the resume, so one more refusal makes 2. A slot left busy would
  // have kept the count at 1.
  EXPECT_EQ(log_lines_starting(shared, refused), 2u);
  EXPECT_FALSE(context.download->busy.load());
  {
    // The download's text is read under its mutex; its wording, "Couldn't get Blender", differs
    // from the line in the log.
    std::lock_guard lock(context.download->mutex);
    EXPECT_TRUE(
        context.download->text.starts_with("Couldn't get Blender: can't start the download: "))
        << context.download->text;
  }

  // Quit still ends the program.
  on_tray_menu(app, context, hooks, "quit");
  // With a limit of 0 the journal is checked without waiting, so exit must have been called before
  // on_tray_menu returned.
  EXPECT_TRUE(app->journal.wait_for("exit 0", 0ms));
}

}  // namespace
}  // namespace corvane
