// The dispatcher and the bodies that live with it, invoked as the page does.
#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.hpp"
#include "platform/credentials.hpp"
#include "support/dev_pool.hpp"
#include "support/thread_limit.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::ScopedEnv;

// Only an upper limit for a hung thread; a condition that comes true ends the wait at the next
// poll.
constexpr auto kPatience = std::chrono::seconds(120);

// Polls on the calling thread and returns false on timeout without failing the test, so callers
// wrap it in EXPECT_TRUE. The condition is evaluated repeatedly while other threads work, so it
// should read only atomics or locked data.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool settings_file_exists(CommandHarness& harness) {
  // The harness points CORVANE_DESKTOP_HOME at its own temporary folder, so the file appears only
  // once something in this test saves the settings.
  return std::filesystem::exists(harness.home.path() / "settings.json");
}

// The page's 21 commands and where each runs.
TEST(CommandTable, HoldsEveryCommandOnceWithItsThread) {
  const std::set<std::string> main_thread = {"get_state",    "start",         "pause",
                                             "logout",       "open_site",     "get_blender",
                                             "save_options", "submit_start",  "submit_decide",
                                             "set_autostart", "use_found_blender"};
  const std::set<std::string> task = {"login",      "signup",       "account",     "my_jobs",
                                      "job_detail", "job_action",   "job_preview", "job_download",
                                      "choose_scene", "choose_blender"};
  std::set<std::string> seen;
  for (const auto& entry : command_table()) {
    const std::string name(entry.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "listed twice";
    // A name found in neither set is expected to be a task here, and is then reported by the next
    // check.
    EXPECT_EQ(entry.runs, main_thread.count(name) ? CommandRuns::main_thread : CommandRuns::task);
    EXPECT_TRUE(main_thread.count(name) || task.count(name)) << "not a command of the page";
  }
  // The sets hold 11 and 10 names. As each entry is unique and belongs to one of them, a size of
  // 21 proves that none is missing.
  EXPECT_EQ(seen.size(), 21u);
}

// GoogleTest builds a new fixture for each test, so each starts with its own data folder, records,
// doubles and task pool.
class DispatchTest : public ::testing::Test {
 protected:
  CommandHarness page;
};

TEST_F(DispatchTest, NamesMatchByteForByte) {
  // Near misses: other case, added spaces, one letter too few or too many. The six-character
  // "pause" with a trailing NUL would pass for the real command if names were compared as C
  // strings.
  const std::vector<std::string> unknown = {
      "Get_state", "GET_STATE", "get_state ", " get_state", "get_stat", "get_statee", "",
      "x",         "paus",      "use_found_blender_", std::string("pause\0", 6), "sta rt"};
  for (const auto& name : unknown) {
    SCOPED_TRACE(name);
    int replies = 0;
    CommandOutcome outcome;
    // Called directly, not through invoke, to see the return value. The callback writes to locals
    // by reference, so the test counts on the refusal arriving before dispatch returns.
    const bool known = dispatch_command(page.app, name, json::object(), [&](CommandOutcome o) {
      ++replies;
      outcome = o;
    });
    EXPECT_FALSE(known);
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, unknown_command_text(name));
    EXPECT_NE(outcome.text.find("\"" + name + "\""), std::string::npos) << outcome.text;
  }
}

TEST_F(DispatchTest, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
  auto answered = page.invoke("pause");
  EXPECT_TRUE(answered.outcome.ok);
  // The answer of a command with nothing to report is the JSON text null, which the harness's
  // answer() parses to json().
  EXPECT_EQ(answered.outcome.text, "null");
  EXPECT_TRUE(answered.before_dispatch_returned);
  EXPECT_EQ(answered.reply_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, AsynchronousCommandsAnswerFromATaskExactlyOnce) {
  // The tasks' callbacks hold these locals by reference, so the pool has to be destroyed before
  // this function returns.
  std::atomic<int> replies{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> answered_after_return{false};
  std::mutex threads_mutex;
  std::vector<std::thread::id> reply_threads;
  // account without a key rejects at once, from its task.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(dispatch_command(page.app, "account", json::object(), [&](CommandOutcome outcome) {
      EXPECT_EQ(outcome.text, "not logged in");
      answered_after_return = returned.load();
      {
        // Several tasks may answer at the same moment, and a vector can't take concurrent
        // push_backs.
        std::lock_guard lock(threads_mutex);
        reply_threads.push_back(std::this_thread::get_id());
      }
      ++replies;
    }));
  }
  returned = true;
  // Destroying the pool finishes every task.
  page.app.tasks.reset();
  // Counted only after the pool is gone, so a second answer from any invocation would show up as
  // more than 10.
  EXPECT_EQ(replies.load(), 10);
  ASSERT_EQ(reply_threads.size(), 10u);
  for (const auto& id : reply_threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A refused argument stops the invocation before its body: nothing changes,
// not even settings.json.
TEST_F(DispatchTest, RefusedArgumentsChangeNothing) {
  const Settings before = page.live_settings();
  // Each row spoils one argument, the one named beside it. 1e1 equals 10 but is written as
  // floating point, so it is refused like 5.5.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"useGpu":false,"idleOnly":true,"idleMinutes":-1,"notify":false})"), "idleMinutes"},
      {json::parse(R"({"useGpu":false,"idleOnly":true,"idleMinutes":5.5,"notify":false})"), "idleMinutes"},
      {json::parse(R"({"useGpu":false,"idleOnly":true,"idleMinutes":"5","notify":false})"), "idleMinutes"},
      {json::parse(R"({"useGpu":false,"idleOnly":true,"idleMinutes":5})"), "notify"},
      {json::parse(R"({"useGpu":null,"idleOnly":true,"idleMinutes":5,"notify":false})"), "useGpu"},
      {json::parse(R"({"useGpu":0,"idleOnly":true,"idleMinutes":5,"notify":false})"), "useGpu"},
      {json::parse(R"({"useGpu":false,"idleOnly":true,"idleMinutes":1e1,"notify":false})"), "idleMinutes"},
  };
  for (const auto& [args, key] : cases) {
    SCOPED_TRACE(args.dump());
    const std::string text = page.rejection("save_options", args);
    EXPECT_NE(text.find("\"save_options\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"" + key + "\""), std::string::npos) << text;
  }
  // Loading the settings at construction writes no file, so a settings.json found here would come
  // from one of the refused calls.
  EXPECT_EQ(page.live_settings(), before);
  EXPECT_FALSE(settings_file_exists(page));

  EXPECT_NE(page.rejection("open_site", json::object()).find("\"page\""), std::string::npos);
  EXPECT_NE(page.rejection("set_autostart", json{{"enabled", "true"}}).find("\"enabled\""),
            std::string::npos);
  // An array instead of an object is refused as a missing "go", and the checks below show that no
  // decision was stored.
  EXPECT_NE(page.rejection("submit_decide", json::array()).find("\"go\""), std::string::npos);
  // The doubles record a call even when told to fail, so empty lists prove that the facilities
  // were never asked.
  EXPECT_TRUE(page.opener->opened.empty());
  EXPECT_TRUE(page.autostart->requests.empty());
  EXPECT_FALSE(page.app.submitter->decision.has_value());
  // An asynchronous command refuses from inside its task in the same way.
  EXPECT_NE(page.rejection("login", json{{"server", "https://x.example"}, {"email", "a@b.c"}})
                .find("\"password\""),
            std::string::npos);
}

TEST_F(DispatchTest, SaveOptionsStoresAndClampsIdleMinutes) {
  // Minutes are kept within 1 to 240: 0 is raised to 1, 241 is lowered to 240, and 4294967295, the
  // largest value the argument takes, is lowered too.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 1}, {1, 1}, {5, 5}, {240, 240}, {241, 240}, {4294967295u, 240}};
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(page.answer("save_options", {{"useGpu", false},
                                           {"idleOnly", true},
                                           {"idleMinutes", given},
                                           {"notify", false},
                                           {"extra", "ignored"}}),
              json());
    // The live record and a fresh load from disk must both agree, so the save has to be finished
    // before the command answers.
    for (const Settings& settings : {page.live_settings(), load_settings()}) {
      EXPECT_FALSE(settings.use_gpu);
      EXPECT_TRUE(settings.idle_only);
      EXPECT_FALSE(settings.notify);
      EXPECT_EQ(settings.idle_minutes, stored);
    }
  }
  // The page's state reflects the last row, where 4294967295 was stored as 240.
  const json state = page.state();
  EXPECT_EQ(state["idle_minutes"], 240);
  EXPECT_EQ(state["use_gpu"], false);
  EXPECT_EQ(state["idle_only"], true);
  EXPECT_EQ(state["notify"], false);
}

TEST_F(DispatchTest, OpenSiteOpensOnlyTheSavedServerWithThePagesPath) {
  struct Case {
    const char* server;
    const char* page;
    const char* address;
  };
  // The address is the saved server, one slash, then the page without its leading slashes:
  // "//jobs" becomes "/jobs". A slash ending the server is kept, which gives "//jobs" in the fifth
  // row. A full address or "//elsewhere.example" therefore ends up as a path on the saved server
  // and can't lead to another host.
  const Case cases[] = {
      {"https://pool.example", "", "https://pool.example/"},
      {"https://pool.example", "/jobs", "https://pool.example/jobs"},
      {"https://pool.example", "//jobs", "https://pool.example/jobs"},
      {"https://pool.example", "jobs/7?tab=log", "https://pool.example/jobs/7?tab=log"},
      {"https://pool.example/", "jobs", "https://pool.example//jobs"},
      {"https://pool.example", "https://elsewhere.example/", "https://pool.example/https://elsewhere.example/"},
      {"https://pool.example", "//elsewhere.example", "https://pool.example/elsewhere.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    {
      // The block lets go of the lock before the command is invoked, because open_site runs on
      // this same thread and must be free to take it.
      std::lock_guard lock(page.app.shared->settings_mutex);
      page.app.shared->settings.server = c.server;
    }
    // Cleared for each row, so that the comparison below also proves that exactly one address was
    // opened.
    page.opener->opened.clear();
    EXPECT_EQ(page.answer("open_site", {{"page", c.page}}), json());
    EXPECT_EQ(page.opener->opened, std::vector<std::string>{c.address});
  }
  // The opener's error must reach the page word for word, with nothing added.
  page.opener->failure = "can't open https://pool.example/x: no browser";
  EXPECT_EQ(page.rejection("open_site", {{"page", "x"}}), "can't open https://pool.example/x: no browser");
}

TEST_F(DispatchTest, SetAutostartAsksTheFacilityAndPassesItsError) {
  EXPECT_EQ(page.answer("set_autostart", {{"enabled", true}}), json());
  EXPECT_EQ(page.state()["autostart"], true);
  EXPECT_EQ(page.answer("set_autostart", {{"enabled", false}}), json());
  EXPECT_EQ(page.state()["autostart"], false);
  // One request for each command, in order: the facility is asked to disable as well as to enable.
  EXPECT_EQ(page.autostart->requests, (std::vector<bool>{true, false}));

  // With a failure set, the double records the request but leaves its enabled flag as it was.
  page.autostart->failure = "can't write the autostart entry /x: Permission denied";
  EXPECT_EQ(page.rejection("set_autostart", {{"enabled", true}}),
            "can't write the autostart entry /x: Permission denied");
  // Nothing of it goes into the settings.
  EXPECT_FALSE(settings_file_exists(page));
}

TEST_F(DispatchTest, SubmitDecideStoresTheAnswerEvenWithoutASubmission) {
  EXPECT_EQ(page.answer("submit_decide", {{"go", true}}), json());
  EXPECT_EQ(page.app.submitter->decision, std::optional<bool>(true));
  // A later answer replaces the earlier one, so true becomes false.
  EXPECT_EQ(page.answer("submit_decide", {{"go", false}}), json());
  EXPECT_EQ(page.app.submitter->decision, std::optional<bool>(false));
}

TEST_F(DispatchTest, UseFoundBlenderForgetsTheChoice) {
  {
    std::lock_guard lock(page.app.shared->settings_mutex);
    page.app.shared->settings.blender = "/opt/blender-4.2/blender";
  }
  // The choice must be gone from memory and from disk, and the state must report none chosen.
  EXPECT_EQ(page.answer("use_found_blender"), json());
  EXPECT_EQ(page.live_settings().blender, "");
  EXPECT_EQ(load_settings().blender, "");
  EXPECT_EQ(page.state()["blender_chosen"], false);
}

TEST_F(DispatchTest, PauseSavesWorkingOffEvenWhenNothingRuns) {
  {
    std::lock_guard lock(page.app.shared->settings_mutex);
    // Only the saved intention is set; running stays false, so pause has no worker to stop but
    // must still save.
    page.app.shared->settings.working = true;
  }
  EXPECT_EQ(page.answer("pause"), json());
  EXPECT_FALSE(page.app.shared->running);
  EXPECT_FALSE(load_settings().working);
}

// Without a stored key the worker that start begins stops at once with its
// error; what start itself changes is the saved intention.
TEST_F(DispatchTest, StartSavesWorkingAndStartsTheWorker) {
  const auto blender = page.home.path() / "fake-blender";
  testing::write_file(blender, "#!/bin/sh\necho 'Blender 3.4.1'\n");
  ::chmod(blender.c_str(), 0755);
  {
    std::lock_guard lock(page.app.shared->settings_mutex);
    page.app.shared->settings.blender = blender.string();
    page.app.shared->settings.server = "https://no-key.example";
  }
  // The command answers null although the worker fails afterwards: that error shows only in the
  // state.
  EXPECT_EQ(page.answer("start"), json());
  // The worker may be running or already gone at this point, so its failure must not take back the
  // saved intention.
  EXPECT_TRUE(load_settings().working);
  // The status is read only after the worker has ended; before that it could still show an earlier
  // state.
  EXPECT_TRUE(eventually([&] { return !page.app.shared->loop_alive.load(); }));
  EXPECT_EQ(page.state()["status"]["state"], "error");
}

TEST_F(DispatchTest, LogoutStopsTheWorkerDeletesTheKeyAndForgetsTheEmail) {
  const std::string server = "https://logout.example";
  {
    std::lock_guard lock(page.app.shared->settings_mutex);
    Settings& s = page.app.shared->settings;
    s.server = server;
    s.email = "ann@example.com";
    s.name = "Ann";
    s.working = true;
  }
  // Keys are stored by server address. Without this one the login check below would fail and
  // logout would have nothing to delete.
  ASSERT_TRUE(store_api_key(server, "key-ann").ok());
  // Set by hand without a worker thread, so the test covers logout clearing the flag, not a worker
  // reacting to it.
  page.app.shared->running = true;
  ASSERT_EQ(page.state()["logged_in"], true);

  EXPECT_EQ(page.answer("logout"), json());
  EXPECT_FALSE(page.app.shared->running);
  EXPECT_FALSE(read_api_key(server).has_value());
  // Email and intention are cleared, while server and name stay, both in memory and on disk.
  for (const Settings& s : {page.live_settings(), load_settings()}) {
    EXPECT_EQ(s.email, "");
    EXPECT_FALSE(s.working);
    EXPECT_EQ(s.server, server);
    EXPECT_EQ(s.name, "Ann");
  }
  const json state = page.state();
  EXPECT_EQ(state["logged_in"], false);
  EXPECT_EQ(state["server"], server);
  EXPECT_EQ(state["running"], false);
}

TEST_F(DispatchTest, GetBlenderStartsOneDownload) {
  testing::DevPool pool;
  // Sends the release lookup to the local test pool, under a path it doesn't serve, so the
  // download fails without reaching the real site.
  ScopedEnv releases("CORVANE_BLENDER_RELEASES", (pool.url() + "/nothing-here/release/").c_str());

  // While a download runs, a second one is not started.
  page.app.download->busy = true;
  set_download_text(*page.app.download, "Downloading 10%");
  EXPECT_EQ(page.answer("get_blender"), json());
  EXPECT_EQ(page.state()["blender_download"], json({{"busy", true}, {"text", "Downloading 10%"}}));
  page.app.download->busy = false;
  EXPECT_TRUE(pool.requests().empty());

  EXPECT_EQ(page.answer("get_blender"), json());
  // The download fails here (the index is missing) and ends with its text;
  // the worker's intention is left alone.
  EXPECT_TRUE(eventually([&] { return !page.app.download->busy.load(); }));
  // The recorded request proves that a download really began once busy was false.
  EXPECT_FALSE(pool.requests_to("GET", "/nothing-here/release/").empty());
  const json state = page.state();
  // rfind from position 0 equals 0 only if the text starts with the prefix. The state is read as
  // soon as busy is false, so the final text has to be set before that flag is cleared.
  EXPECT_EQ(state["blender_download"]["text"].get<std::string>().rfind("Couldn't get Blender: ", 0), 0u)
      << state.dump();
  EXPECT_FALSE(page.live_settings().working);
  EXPECT_FALSE(page.app.shared->running);
}

// Counts lines, not occurrences: each comparison adds 0 or 1, however often the text appears in a
// line.
std::size_t log_lines_with(const json& state, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : state["log"])
    count += line.get<std::string>().find(text) != std::string::npos;
  return count;
}

// When the system refuses a thread, what the page began says why once and can
// be begun again: no slot stays taken by a thread that never ran.
TEST(RefusedThreads, LeaveEverySlotFreeAndSayWhyOnce) {
  // Runs in a child process, because a process that can't create threads would break the other
  // tests here.
  testing::expect_child_passes("RefusedThreadsChild.*");
}

// The child side of RefusedThreads.LeaveEverySlotFreeAndSayWhyOnce.
TEST(RefusedThreadsChild, FromThePage) {
  // In an ordinary run of the whole suite threads are still available, so the expectations below
  // would not hold.
  if (!testing::is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  CommandHarness page;
  const auto blender = page.home.path() / "fake-blender";
  testing::write_file(blender, "#!/bin/sh\necho 'Blender 3.4.1'\n");
  ::chmod(blender.c_str(), 0755);
  auto choose_blender = [&](const std::filesystem::path& program) {
    std::lock_guard lock(page.app.shared->settings_mutex);
    page.app.shared->settings.blender = program.string();
  };
  // With no program at the chosen path, start has to fetch Blender first, so it takes the same
  // download path as get_blender.
  choose_blender(page.home.path() / "no-blender-here");
  // The harness, its task pool and the fake program are set up before this call. The commands that
  // follow are all main-thread ones, which answer without a new thread.
  ASSERT_TRUE(testing::leave_no_room_for_threads(4 << 20));

  const std::string status_prefix = "Couldn't get Blender: can't start the download: ";
  std::size_t refusals = 0;
  // Three attempts in a row show that a refused one doesn't block the next, whichever command
  // began it.
  for (const std::string command : {"get_blender", "start", "get_blender"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(page.answer(command), json());
    const json state = page.state();
    EXPECT_EQ(state["blender_download"]["busy"], false) << "a later download may start";
    const std::string text = state["blender_download"]["text"];
    EXPECT_TRUE(text.starts_with(status_prefix)) << text;
    // The status and the log share the reason but have different openings. Cutting off "Couldn't
    // get Blender: " leaves "can't start the download: " and the cause, which the log line must
    // repeat.
    const std::string reason = text.substr(std::string("Couldn't get Blender: ").size());
    // The expected count goes 1, 2, 3, so each attempt adds exactly one line: none is silent and
    // none is logged twice.
    EXPECT_EQ(log_lines_with(state, "Couldn't download Blender: " + reason), ++refusals)
        << state["log"].dump();
  }
  // The start in the middle saved this intention, and neither its own failure nor the get_blender
  // after it clears it.
  EXPECT_TRUE(page.live_settings().working) << "as after any failed download";
  EXPECT_FALSE(page.app.shared->running.load());

  // Now the program exists, so start gets past the download and is refused at the worker's thread
  // instead.
  choose_blender(blender);
  EXPECT_EQ(page.answer("start"), json());
  // Read without waiting: the refusal happens inside start, so the flag must be back to false by
  // the time it answers.
  EXPECT_FALSE(page.app.shared->loop_alive.load()) << "a later start may begin the worker";
  EXPECT_FALSE(page.app.shared->running.load());
  const json worker = page.state()["status"];
  EXPECT_EQ(worker["state"], "error");
  EXPECT_TRUE(worker["text"].get<std::string>().starts_with("Couldn't start the worker: "))
      << worker.dump();

  // The page shows a submission's failure as its stage; the command answers
  // null, as for every submission that started.
  const json request = {{"path", (page.home.path() / "shot.blend").string()},
                        {"name", ""},
                        {"still", false},
                        {"frames", ""},
                        {"tiles", "2x2"}};
  // invoke is used instead of answer to check the raw outcome: accepted, with the text null, even
  // though the submission never got its thread.
  const testing::Answered submitted = page.invoke("submit_start", {{"request", request}});
  EXPECT_TRUE(submitted.outcome.ok) << submitted.outcome.text;
  EXPECT_EQ(submitted.outcome.text, "null");
  const json submit = page.state()["submit"];
  EXPECT_EQ(submit["state"], "error");
  EXPECT_TRUE(submit["text"].get<std::string>().starts_with("can't start the submission: "))
      << submit.dump();
  // This flag guards the submission slot as busy does for the download; left true, it would keep
  // later submissions out.
  EXPECT_FALSE(page.app.submitter->submitting.load()) << "a later submission may start";
}

}  // namespace
}  // namespace corvane
