/*
 * Runs a FinishedJobsWatch pass by pass against a development pool and checks what it notifies and
 * logs. A test puts a job list into the pool and calls pass() itself; the watcher compares each
 * status with the one it remembers, so a notification takes at least two passes. The fixture keeps
 * the notifier and the Shared state it handed to the watcher, which lets tests read results and
 * change settings between passes. The last test uses libnotify and a real daemon instead of the
 * recording notifier.
 */
#include "submit/job_watch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "job_test_support.hpp"
#include "platform/desktop_linux.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::DevPool;
using testing::LoggedInUser;

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

// With failure set, the text is still recorded before the error is returned; with throws set,
// nothing is recorded, so shown holds only the calls that got past the throw.
class RecordingNotifier : public Notifier {
 public:
  std::vector<Shown> shown;
  std::optional<std::string> failure;
  bool throws = false;
  Status notify(const std::string& title, const std::string& body) override {
    if (throws) throw std::runtime_error("the notifier broke");
    shown.push_back({title, body});
    if (failure) return fail(*failure);
    return {};
  }
};

// The log lines without their time of day.
std::vector<std::string> log_messages(Shared& shared) {
  std::lock_guard lock(shared.log_mutex);
  std::vector<std::string> messages;
  // Drops a prefix of ten characters; substr throws on a line shorter than that.
  for (const auto& line : shared.log) messages.push_back(line.substr(10));
  return messages;
}

class JobWatchTest : public ::testing::Test {
 protected:
  DevPool pool;
  LoggedInUser user{pool};
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<Shared> shared;
  std::unique_ptr<FinishedJobsWatch> watch;

  // log_in has to come first: it writes the settings that load_settings reads, and the live copy
  // needs alice's name. The watcher comes last because it takes both the notifier and the shared
  // state.
  void SetUp() override {
    user.log_in("alice");
    shared = new_shared(load_settings());
    watch = std::make_unique<FinishedJobsWatch>(notifier, shared);
  }

  // One pass of the watcher after the pool's jobs became `jobs` (owner alice
  // added unless given).
  void pass_with(json jobs) {
    for (auto& job : jobs)
      if (job.is_object() && !job.contains("owner")) job["owner"] = "alice";
    pool.call("jobs_set", {{"jobs", jobs}});
    watch->pass();
  }
  // Changes only the live copy, under its mutex; settings.json stays as it was.
  void set_notify(bool on) {
    std::lock_guard lock(shared->settings_mutex);
    shared->settings.notify = on;
  }
};

TEST_F(JobWatchTest, NotifiesOnceWhenAJobItSawRunningIsDone) {
  pass_with(json::parse(R"([{"id": 7, "name": "Forest", "status": "queued"}])"));
  pass_with(json::parse(R"([{"id": 7, "name": "Forest", "status": "running"}])"));
  EXPECT_TRUE(notifier->shown.empty());
  pass_with(json::parse(R"([{"id": 7, "name": "Forest", "status": "done"}])"));
  pass_with(json::parse(R"([{"id": 7, "name": "Forest", "status": "done"}])"));
  EXPECT_EQ(notifier->shown,
            (std::vector<Shown>{{"Render done: Forest", "Job #7 is finished. Open My jobs to download it."}}));
  EXPECT_EQ(log_messages(*shared),
            std::vector<std::string>{"Render done: Forest. Job #7 is finished. Open My jobs to download it."});
}

TEST_F(JobWatchTest, WhichChangesNotify) {
  struct Case {
    std::string before;
    std::string after;
    bool notified;
  };
  // A notification needs a move from exactly "queued" or "running" to exactly "done" or "failed".
  // An unknown status such as "paused", or one in another case such as "Running", doesn't count,
  // and neither does "cancelled".
  const std::vector<Case> cases = {
      {"queued", "done", true},      {"queued", "failed", true},   {"running", "failed", true},
      {"running", "cancelled", false}, {"done", "done", false},     {"failed", "done", false},
      {"paused", "done", false},     {"Running", "done", false},   {"running", "Done", false},
      {"running", "running", false},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    // Statuses are remembered by id, so a new id keeps a case from being compared with what the
    // last one left.
    ++id;
    notifier->shown.clear();
    pass_with(json::array({{{"id", id}, {"status", c.before}}}));
    pass_with(json::array({{{"id", id}, {"status", c.after}}}));
    EXPECT_EQ(notifier->shown.size(), c.notified ? 1u : 0u) << c.before << " -> " << c.after;
  }
}

TEST_F(JobWatchTest, AJobFirstSeenFinishedGivesNothing) {
  // Without an earlier status there is no change to report, so jobs that were finished before the
  // first pass stay quiet.
  pass_with(json::parse(R"([{"id": 1, "status": "done"}, {"id": 2, "status": "failed"}])"));
  pass_with(json::parse(R"([{"id": 1, "status": "done"}, {"id": 2, "status": "failed"}])"));
  EXPECT_TRUE(notifier->shown.empty());
  EXPECT_TRUE(log_messages(*shared).empty());
}

TEST_F(JobWatchTest, FailedJobAndMissingNameTexts) {
  // Job 3 has no name and job -4 has a number for one; both titles end after the colon and space.
  // A negative id is still an integer and counts.
  pass_with(json::parse(R"([{"id": 3, "status": "queued"}, {"id": -4, "name": 5, "status": "running"}])"));
  pass_with(json::parse(R"([{"id": 3, "status": "failed"}, {"id": -4, "name": 5, "status": "done"}])"));
  EXPECT_EQ(notifier->shown, (std::vector<Shown>{
                                 {"Render failed: ", "Job #3 failed. Open My jobs to see why."},
                                 {"Render done: ", "Job #-4 is finished. Open My jobs to download it."},
                             })) << "two in one pass, in the list's order";
}

TEST_F(JobWatchTest, NotifyOffSkipsTheChangeForGood) {
  pass_with(json::parse(R"([{"id": 7, "status": "running"}])"));
  set_notify(false);
  // This pass still remembers "done" while notifications are off, so switching them on later finds
  // no change left to report.
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  set_notify(true);
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  EXPECT_TRUE(notifier->shown.empty());
  EXPECT_TRUE(log_messages(*shared).empty());
}

TEST_F(JobWatchTest, ARetriedJobNotifiesAgain) {
  // The second "running" replaces the remembered "done", so the next finish is a change again.
  for (const char* status : {"running", "done", "running", "done"})
    pass_with(json::array({{{"id", 7}, {"status", status}}}));
  EXPECT_EQ(notifier->shown.size(), 2u);
}

TEST_F(JobWatchTest, AJobThatDropsOutIsComparedWithWhatWasSeenBefore) {
  pass_with(json::parse(R"([{"id": 7, "status": "running"}])"));
  // An empty list doesn't clear what is remembered: job 7 still counts as "running" when it comes
  // back as done.
  pass_with(json::array());
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  EXPECT_EQ(notifier->shown.size(), 1u);
}

TEST_F(JobWatchTest, EntriesWithoutAnIntegerIdOrAStringStatusAreSkipped) {
  // 18446744073709551615 is 2^64 - 1, an integer in JSON but too large for a signed 64-bit id.
  const json before = json::parse(R"([{"id": 1.5, "status": "running"}, {"id": "2", "status": "running"},
      {"id": 3, "status": 1}, {"id": 4}, {"status": "running"}, {"id": 18446744073709551615, "status": "running"}])");
  json after = before;
  // With a valid status everywhere, only the bad or missing ids hold those entries back. Jobs 3
  // and 4 have good ids but no remembered status, so they are at first sight.
  for (auto& job : after) job["status"] = "done";
  pass_with(before);
  pass_with(after);
  EXPECT_TRUE(notifier->shown.empty());
}

TEST_F(JobWatchTest, AnotherAccountStartsFromFirstSight) {
  // Job 8 runs under bob while alice is logged in, so this "running" must not serve as its earlier
  // status once bob takes over.
  pass_with(json::parse(R"([{"id": 7, "status": "running", "owner": "alice"},
                            {"id": 8, "status": "running", "owner": "bob"}])"));
  user.log_in("bob");
  {
    std::lock_guard lock(shared->settings_mutex);
    shared->settings.name = "bob";  // the login changes the live copy and the file together
  }
  pass_with(json::parse(R"([{"id": 7, "status": "done", "owner": "alice"},
                            {"id": 8, "status": "done", "owner": "bob"}])"));
  EXPECT_TRUE(notifier->shown.empty()) << "job 8 is at first sight for bob";
}

TEST_F(JobWatchTest, NobodyLoggedInOrAFailingPoolLeavesEverythingAsItWas) {
  pass_with(json::parse(R"([{"id": 7, "status": "running"}])"));
  // The fault serves one request, that of the next pass, and log_out takes the key away for the
  // one after it. Neither pass may log, notify or touch the remembered "running".
  pool.fault({{"path", "^/api/jobs$"}, {"status", 500}, {"body", "down"}});
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  user.log_out();
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  EXPECT_TRUE(log_messages(*shared).empty());
  user.log_in("alice");
  pass_with(json::parse(R"([{"id": 7, "status": "done"}])"));
  EXPECT_EQ(notifier->shown.size(), 1u) << "the remembered status survived the failed passes";
}

TEST_F(JobWatchTest, ANotificationThatCannotBeShownIsLogged) {
  notifier->failure = "no daemon answered";
  pass_with(json::parse(R"([{"id": 7, "name": "A", "status": "running"}, {"id": 8, "name": "B", "status": "running"}])"));
  pass_with(json::parse(R"([{"id": 7, "name": "A", "status": "done"}, {"id": 8, "name": "B", "status": "failed"}])"));
  // The message is logged before the notifier's error, and the error for one job doesn't keep the
  // next from being tried.
  EXPECT_EQ(log_messages(*shared), (std::vector<std::string>{
                                       "Render done: A. Job #7 is finished. Open My jobs to download it.",
                                       "Couldn't show a desktop notification: no daemon answered",
                                       "Render failed: B. Job #8 failed. Open My jobs to see why.",
                                       "Couldn't show a desktop notification: no daemon answered",
                                   }));
}

// The watcher's thread repeats passes for ever: an error nothing foresaw is
// logged, and the next pass picks up what this one left.
TEST_F(JobWatchTest, AnUnforeseenErrorIsLoggedAndTheNextPassGoesOn) {
  pass_with(json::parse(R"([{"id": 7, "name": "A", "status": "running"}, {"id": 8, "name": "B", "status": "running"}])"));
  notifier->throws = true;
  // The throw comes while job 7 is handled, so job 8 isn't reached: 7 is already remembered as
  // done, 8 still as running. That is why the next pass shows only B and doesn't repeat A.
  EXPECT_NO_THROW(
      pass_with(json::parse(R"([{"id": 7, "name": "A", "status": "done"}, {"id": 8, "name": "B", "status": "done"}])")));
  EXPECT_EQ(log_messages(*shared), (std::vector<std::string>{
                                       "Render done: A. Job #7 is finished. Open My jobs to download it.",
                                       "Checking your jobs failed: unexpected error: the notifier broke",
                                   }));
  notifier->throws = false;
  pass_with(json::parse(R"([{"id": 7, "name": "A", "status": "done"}, {"id": 8, "name": "B", "status": "done"}])"));
  EXPECT_EQ(notifier->shown,
            (std::vector<Shown>{{"Render done: B", "Job #8 is finished. Open My jobs to download it."}}));
}

// dunst on the wrapper's virtual display, for as long as the object lives.
class Dunst {
 public:
  Dunst() {
    pid_ = fork();
    if (pid_ == 0) {
      // execlp returns only if it failed; _exit then ends the child without running the test
      // process's exit handlers or flushing its copied buffers.
      execlp("dunst", "dunst", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits for an owner of the notification name on the session bus, up to 200 sleeps of 50 ms,
    // about ten seconds plus the checks. The constructor returns even if none appears, so the test
    // has to assert owns_name().
    for (int i = 0; i < 200 && !owns_name(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Dunst() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  static bool owns_name() {
    // A pipe's status is that of its last command, here grep: 0 if the bus answered true. An
    // unreachable bus gives no match and so false.
    return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null "
                       "| grep -q 'boolean true'") == 0;
  }
  // What dunst shows or has shown, as dunstctl prints it.
  static std::string seen() {
    std::string all;
    for (const char* command : {"dunstctl history 2>/dev/null", "dunstctl count 2>/dev/null"}) {
      // pclose also waits for the command to end. unique_ptr skips it when popen gave null.
      std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command, "r"), pclose);
      std::array<char, 4096> buffer{};
      while (out && fgets(buffer.data(), buffer.size(), out.get()) != nullptr) all += buffer.data();
    }
    return all;
  }

 private:
  pid_t pid_ = -1;
};

// The whole road with the real notification service: dunst receives the
// title and the body as plain text.
TEST_F(JobWatchTest, ARealDesktopNotificationReachesTheDaemon) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display the wrapper starts";
  Dunst dunst;
  ASSERT_TRUE(Dunst::owns_name()) << "dunst did not start";
  // A second watcher with a memory of its own, so it needs its own first pass with the job
  // running. It logs into the same Shared that log_messages reads.
  FinishedJobsWatch real(make_libnotify_notifier(""), shared);
  const json job = {{"id", 21}, {"owner", "alice"}, {"name", "Tower <b>"}, {"status", "running"}};
  pool.call("jobs_set", {{"jobs", json::array({job})}});
  real.pass();
  json done = job;
  done["status"] = "done";
  pool.call("jobs_set", {{"jobs", json::array({done})}});
  real.pass();
  EXPECT_EQ(log_messages(*shared),
            std::vector<std::string>{"Render done: Tower <b>. Job #21 is finished. Open My jobs to download it."});

  // A notification reaches the history once it is closed.
  std::string seen;
  // Closes and looks again up to 100 times, 100 ms apart, since the notification may reach dunst
  // after an earlier close-all.
  for (int attempt = 0; attempt < 100 && seen.find("Tower") == std::string::npos; ++attempt) {
    (void)std::system("dunstctl close-all >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = Dunst::seen();
  }
  EXPECT_NE(seen.find("Render done: Tower <b>"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Job #21 is finished. Open My jobs to download it."), std::string::npos) << seen;
}

}  // namespace
}  // namespace corvane
