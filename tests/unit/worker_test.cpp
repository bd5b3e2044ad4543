/*
 * Runs the worker thread from start to pause against a development pool and a fake Blender. A pass
 * finds Blender, measures the speed if no fitting score is saved, registers the computer and then
 * leases chunks. Tests arrange settings, pool faults or Blender's behaviour first, call
 * spawn_worker, and poll until the effect shows in the pool's requests, the log or the status. The
 * Shared object is what both threads use: its flags start and end the loop, and its settings and
 * status have mutexes. The last tests check the sorting of pool refusals and the idle clock
 * without a worker.
 */
#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blender/getblender_status.hpp"
#include "blender/sandbox.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "platform/idle_linux.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker_support/project_zip.hpp"
#include "worker_support/work_setup.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::install_fake_blender;
using testing::log_messages;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_zip;
using Clock = std::chrono::steady_clock;

// Polls every 20 ms, as the worker runs on another thread and gives no signal to wait for. The
// last call after the deadline still counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The worker thread against the development pool and the fake Blender, with
// the API key in a real keyring.
class Worker : public testing::PoolSuite {
 protected:
  void SetUp() override {
    PoolSuite::SetUp();
    // The key is stored under the pool's address, so a worker pointed at another server finds none
    // and reports "Not logged in."
    ASSERT_TRUE(store_api_key(pool_->url(), "worker-key").ok());
    blender_ = install_fake_blender(fake_.path());
    Settings settings = default_settings();
    settings.server = pool_->url();
    settings.email = "ana@example.org";
    settings.blender = blender_.string();
    // A score together with the matching Blender version and GPU setting spares the speed test.
    // Tests that want it clear the score or change one of the other two.
    settings.score = 1.5;
    settings.bench_blender = "Blender 9.9.9";
    settings.bench_gpu = true;
    shared_ = new_shared(settings);
    // Without an idle clock the user counts as away, so real keyboard or mouse use can't hold the
    // worker back.
    config_.idle = nullptr;
    // Shortens the real waits to a second. The messages compared below still say 15 s, so that
    // number can't be used to tell how long a test waits.
    config_.timings.retry_seconds = 1;
    config_.timings.backoff_first_seconds = 1;
    config_.timings.backoff_max_seconds = 1;
    config_.timings.monitor_poll = std::chrono::milliseconds(100);
  }
  // The thread must be gone before the members are destroyed, because it works in the temporary
  // folders and under the variables they hold.
  void TearDown() override { stop(); }

  void change(const std::function<void(Settings&)>& edit) {
    // The worker may be reading the settings at the same moment.
    std::lock_guard lock(shared_->settings_mutex);
    edit(shared_->settings);
  }
  // Installs the fake again in the same folder, so the path already saved in the settings stays
  // valid.
  void behave(const json& behaviour) { install_fake_blender(fake_.path(), behaviour); }
  void stop() {
    // GoogleTest also calls TearDown after a fatal failure in SetUp, when shared_ may not have
    // been made yet.
    if (!shared_) return;
    // Clearing the flag merely asks the loop to end; loop_alive tells when the thread has really
    // finished.
    shared_->running = false;
    EXPECT_TRUE(wait_until([&] { return !shared_->loop_alive.load(); }));
  }
  // Waits for the worker thread to end by itself (a fatal outcome).
  bool ended() {
    return wait_until([&] { return !shared_->loop_alive.load(); });
  }
  std::pair<std::string, std::string> status() {
    // Both fields are copied under one lock, so the pair belongs to a single moment.
    std::lock_guard lock(shared_->status_mutex);
    return {shared_->status.state, shared_->status.text};
  }
  json registrations() { return pool_->requests_to("POST", "/api/nodes"); }
  json leases() { return pool_->requests_to("POST", "/api/lease"); }
  bool has_log(const std::string& message) {
    for (const auto& line : log_messages(*shared_))
      if (line == message) return true;
    return false;
  }

  TempDir data_;
  TempDir fake_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  ScopedEnv name_{"COMPUTERNAME", "render-box"};
  fs::path blender_;
  std::shared_ptr<Shared> shared_;
  WorkerConfig config_;
};

TEST_F(Worker, RegistersOnceAndLeasesWithItsNodeId) {
  spawn_worker(shared_, config_);
  // The second start finds the thread alive and must not add another, which would show as a second
  // registration.
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return leases().size() >= 2; }));
  EXPECT_TRUE(shared_->running);
  EXPECT_TRUE(shared_->loop_alive);

  const auto nodes = registrations();
  ASSERT_EQ(nodes.size(), 1u) << "one thread, one registration";
  // The name comes from the COMPUTERNAME variable set by the fixture, and the Blender version and
  // score from the saved settings.
  EXPECT_EQ(
      nodes[0]["body"],
      R"({"blender":"Blender 9.9.9","features":["zip"],"gpu":"CPU","name":"render-box","os":"Linux","score":1.5})");
  EXPECT_EQ(nodes[0]["headers"]["x-api-key"], "worker-key");
  // 7 is the id the pool gave in its answer to the registration.
  for (const auto& lease : leases()) EXPECT_EQ(lease["body"], R"({"node_id":7})");
  EXPECT_TRUE(
      has_log("Connected to " + pool_->url() + " as 'render-box' with Blender 9.9.9 (score 1.5)"));
  EXPECT_FALSE(has_log("Measuring this computer's speed (one time)…"))
      << "a known score needs no test";
  EXPECT_EQ(shared_->status.blender, "Blender 9.9.9");
}

TEST_F(Worker, LeasesWithNodeIdZeroWithoutAnIntegerNodeId) {
  // None of these holds an id that fits: no field, a fraction, a string, 2^63, which is one more
  // than a signed 64-bit integer can hold, and an answer that isn't an object. The worker carries
  // on with 0 and doesn't fail.
  for (const json& answer : {json::object(), json{{"node_id", 2.5}}, json{{"node_id", "7"}},
                             json{{"node_id", 9223372036854775808ULL}}, json::array()}) {
    pool_->reset();
    pool_->call("worker_config", {{"node_answer", answer}});
    spawn_worker(shared_, config_);
    ASSERT_TRUE(wait_until([&] { return !leases().empty(); })) << answer.dump();
    EXPECT_EQ(leases()[0]["body"], R"({"node_id":0})") << answer.dump();
    // The old thread has to end first, or the next spawn_worker would go on with it and its known
    // id.
    stop();
  }
}

TEST_F(Worker, AStartWhileThePassEndsContinuesOnTheSameThread) {
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return !leases().empty(); }));
  // Starts again right after each pause, while the old pass may still be ending. The growing
  // sleep, from 0 to 600 ms, lets the next pause meet the loop at different points.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(pause_working(*shared_));
    spawn_worker(shared_, config_);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
  }
  ASSERT_TRUE(wait_until([&] { return leases().size() >= 4; }));
  // Leases of one node never follow those of a later registration: a single
  // thread leased throughout.
  std::int64_t newest = 0;
  for (const auto& lease : leases()) {
    const auto id = json::parse(lease["body"].get<std::string>())["node_id"].get<std::int64_t>();
    // Equal ids are fine, since one registration serves many leases. A smaller id after a larger
    // one would mean that two threads were leasing side by side.
    EXPECT_GE(id, newest);
    newest = std::max(newest, id);
  }
  EXPECT_TRUE(shared_->loop_alive);
}

TEST_F(Worker, StopsOnAFatalErrorAndShowsIt) {
  // arrange breaks one thing in a fixture that would otherwise work, and text is expected both as
  // the status and as the last log line.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no key", [&] { change([](Settings& s) { s.server = "https://no-key.example"; }); },
       "Not logged in."},
      {"no Blender",
       [&] { change([&](Settings& s) { s.blender = (fake_.path() / "missing").string(); }); },
       "Blender was not found. Install it from download.blender.org, or choose the Blender program "
       "under "
       "Settings."},
      {"not Blender",
       [&] {
         behave({{"version", "Totally different program"}});
       },
       blender_.string() + " doesn't look like Blender"},
      {"revoked key",
       [&] {
         pool_->fault({{"path", "^/api/nodes$"}, {"status", 401}, {"body", R"({"detail":"no"})"}});
       },
       "This PC's key was revoked or expired. Log out and log in again."},
      {"refused",
       [&] {
         pool_->fault(
             {{"path", "^/api/nodes$"}, {"status", 403}, {"body", R"({"detail":"banned PC"})"}});
       },
       "The pool refused: banned PC"},
  };
  for (const auto& c : cases) {
    pool_->reset();
    // Called by hand to get a fresh Shared and good settings for each case. That is possible
    // because ended() has shown the previous thread to be gone.
    SetUp();
    // working is the user's saved wish and running is the state of the loop. A fatal error clears
    // the second and leaves the first.
    change([](Settings& s) { s.working = true; });
    c.arrange();
    spawn_worker(shared_, config_);
    ASSERT_TRUE(ended()) << c.name;
    EXPECT_FALSE(shared_->running) << c.name;
    EXPECT_TRUE(settings_snapshot(*shared_).working) << c.name << ": the wish to work stays";
    EXPECT_EQ(status(), std::make_pair(std::string("error"), c.text)) << c.name;
    EXPECT_EQ(log_messages(*shared_).back(), c.text) << c.name;
    EXPECT_TRUE(leases().empty()) << c.name;
  }
}

TEST_F(Worker, RetriesARegistrationThatFailedForAnyOtherReason) {
  pool_->fault(
      {{"path", "^/api/nodes$"}, {"status", 500}, {"body", R"({"detail":"down for a moment"})"}});
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return !leases().empty(); }));
  // Without "times" the fault hits one request: the first registration fails and the second goes
  // through.
  EXPECT_EQ(registrations().size(), 2u);
  EXPECT_TRUE(has_log("down for a moment (HTTP 500); trying again in 15 s"));
  EXPECT_TRUE(shared_->running);

  stop();
  // With "times" at -1 the fault stays, so the error status can be read without a later success
  // replacing it.
  pool_->fault({{"path", "^/api/nodes$"}, {"status", 502}, {"body", "gateway"}, {"times", -1}});
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return status().first == "error"; }));
  EXPECT_EQ(status().second, "gateway (HTTP 502). Trying again in 15 s…");
  stop();
  EXPECT_EQ(status().second, "gateway (HTTP 502). Trying again in 15 s…")
      << "the error stays after a pause";
}

TEST_F(Worker, MeasuresTheSpeedOnceAndRegistersTheScore) {
  struct Case {
    std::string bench;
    bool use_gpu;
    double score;
    std::string device;
    std::string line;
  };
  // The scores fit 10 divided by the seconds, rounded to three decimals: 10 / 2.5 = 4 and 10 /
  // 10.04 = 0.996. The log shows 10.04 as 10.0, so the score comes from the unrounded time.
  // Without a GPU line the device is CPU, and extra blanks and Windows line ends do no harm.
  const std::vector<Case> cases = {
      {"CORVANE_GPU CUDA\nCORVANE_BENCH_SECONDS 2.5", true, 4, "CUDA",
       "Speed test: 2.5 s on CUDA → score 4"},
      {"CORVANE_BENCH_SECONDS 3", false, 3.333, "CPU", "Speed test: 3.0 s on CPU → score 3.333"},
      {"CORVANE_GPU CPU\r\nCORVANE_BENCH_SECONDS   10.04  \r\n", true, 0.996, "CPU",
       "Speed test: 10.0 s on CPU → score 0.996"},
  };
  for (const auto& c : cases) {
    pool_->reset();
    SetUp();
    behave({{"bench", c.bench}});
    change([&](Settings& s) {
      s.score.reset();
      s.use_gpu = c.use_gpu;
    });
    spawn_worker(shared_, config_);
    ASSERT_TRUE(wait_until([&] { return !leases().empty(); })) << c.bench;
    stop();

    const auto log = log_messages(*shared_);
    const auto measuring =
        std::find(log.begin(), log.end(), "Measuring this computer's speed (one time)…");
    ASSERT_NE(measuring, log.end());
    // Guards the next line: had the measuring message been the last one logged, measuring + 1
    // could not be read.
    ASSERT_NE(measuring + 1, log.end());
    EXPECT_EQ(*(measuring + 1), c.line);
    // Loads the settings afresh and not from shared_, so this proves that the result was saved for
    // the next start.
    const auto saved = load_settings();
    EXPECT_EQ(saved.score, c.score);
    EXPECT_EQ(saved.device, c.device);
    EXPECT_EQ(saved.bench_blender, "Blender 9.9.9");
    EXPECT_EQ(saved.bench_gpu, c.use_gpu);
    const auto body = json::parse(registrations()[0]["body"].get<std::string>());
    EXPECT_EQ(body["score"], c.score);
    EXPECT_EQ(body["gpu"], c.device);
    const auto sandbox = prepare_sandbox();
    ASSERT_TRUE(sandbox.ok());
    // The fake Blender leaves its arguments in args.json. After "--" come the arguments for the
    // script: the image to write, and 1 or 0 for the use of the GPU.
    EXPECT_EQ(json::parse(read_file(sandbox->temp / "args.json")),
              json({"-b", "--factory-startup", "--python",
                    (sandbox->scripts / "benchmark_task.py").string(), "--",
                    (sandbox->temp / "bench.png").string(), c.use_gpu ? "1" : "0"}));
  }
}

TEST_F(Worker, RunsTheSpeedTestAgainForAnotherBlenderOrGpuSetting) {
  struct Case {
    std::string bench_blender;
    bool bench_gpu;
    bool measures;
  };
  // The score from SetUp is present in all three, so what decides is whether it was measured with
  // the same Blender and the same GPU setting. One difference is enough to measure again.
  for (const auto& c : {Case{"Blender 9.9.8", true, true}, Case{"Blender 9.9.9", false, true},
                        Case{"Blender 9.9.9", true, false}}) {
    pool_->reset();
    SetUp();
    change([&](Settings& s) {
      s.bench_blender = c.bench_blender;
      s.bench_gpu = c.bench_gpu;
    });
    spawn_worker(shared_, config_);
    ASSERT_TRUE(wait_until([&] { return !leases().empty(); }));
    stop();
    EXPECT_EQ(has_log("Measuring this computer's speed (one time)…"), c.measures)
        << c.bench_blender;
  }
}

TEST_F(Worker, AFailedSpeedTestStopsWithWhatBlenderSaid) {
  // Longer than the 1500 characters the message keeps. The tail is the final newline, 1000 times
  // b, the newline between and 498 times a, so the start of the output must be cut off.
  const std::string noise = std::string(1000, 'a') + "\n" + std::string(1000, 'b');
  // Three outputs without a usable time: no result line, a word where the number should be, and
  // zero, from which no score can be worked out.
  for (const std::string& bench :
       {noise, "CORVANE_BENCH_SECONDS soon\n" + noise, "CORVANE_BENCH_SECONDS 0.0\n" + noise}) {
    pool_->reset();
    SetUp();
    behave({{"bench", bench}});
    change([](Settings& s) { s.score.reset(); });
    spawn_worker(shared_, config_);
    ASSERT_TRUE(ended());
    const std::string printed = bench + "\n";
    EXPECT_EQ(status(),
              std::make_pair(std::string("error"), "The speed test failed. Blender said:\n" +
                                                       printed.substr(printed.size() - 1500)));
    EXPECT_FALSE(shared_->running);
    // The speed test comes before the registration, so the pool hears nothing of a computer that
    // failed it.
    EXPECT_TRUE(registrations().empty());
    EXPECT_FALSE(load_settings().score);
  }
}

TEST_F(Worker, APauseStopsTheSpeedTest) {
  behave({{"bench_hang", true}});
  change([](Settings& s) { s.score.reset(); });
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return status().first == "benchmark"; }));
  EXPECT_EQ(status().second, "Measuring this computer's speed (one time, about a minute)…");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto paused = Clock::now();
  pause_working(*shared_);
  ASSERT_TRUE(ended());
  // The fake Blender hangs and would not finish by itself, so an end within two seconds shows that
  // the pause cuts the test short.
  EXPECT_LT(Clock::now() - paused, std::chrono::seconds(2));
  // A pause during the speed test leaves this error as the status, unlike a pause while leasing,
  // which ends in "Paused".
  EXPECT_EQ(status(), std::make_pair(std::string("error"),
                                     std::string("benchmark stopped. Trying again in 15 s…")));
  EXPECT_TRUE(has_log("benchmark stopped; trying again in 15 s"));
}

TEST_F(Worker, ASpeedTestPastItsLimitIsTriedAgain) {
  behave({{"bench_hang", true}});
  change([](Settings& s) { s.score.reset(); });
  // Half a second is enough here, as the fake Blender never gives a result. The message is the
  // same as after a pause, but running stays true and so the worker tries again.
  config_.timings.benchmark_limit_seconds = 0.5;
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return has_log("benchmark stopped; trying again in 15 s"); }));
  EXPECT_TRUE(shared_->running);
  ASSERT_TRUE(wait_until([&] {
    const auto log = log_messages(*shared_);
    // The stopped test saved no score, so the next pass has to begin with another one.
    return std::count(log.begin(), log.end(), "Measuring this computer's speed (one time)…") >= 2;
  })) << "a new pass measures again";
}

// Names the pool chose that the file system refuses (a part longer than 255
// bytes, which the safe-path rule lets through): each such chunk fails with
// its step's text, and the worker goes on to the next chunk.
TEST_F(Worker, FailsChunksWhoseNamesTheFileSystemRefusesAndGoesOn) {
  // 294 letters and the six of ".blend" make 300, well over the 255 bytes Linux file systems
  // usually allow for one part of a path.
  const std::string long_main = std::string(294, 'm') + ".blend";
  const std::string long_part(300, 't');
  ASSERT_EQ(long_main.size(), 300u);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string main;
    std::string error;
  };
  // In the first case the archive is fine and the main scene is simply not found in it. In the
  // others the main scene is good and unpacking fails with the system's own text, whether the long
  // part is a file, a folder on the way or a folder entry.
  const std::vector<Case> cases = {
      {"main scene", {{"main.blend", "BLENDER"}}, long_main, "the project has no " + long_main},
      {"file in the archive",
       {{"main.blend", "BLENDER"}, {"tex/" + long_part + ".png", "x"}},
       "main.blend",
       "File name too long"},
      {"folder part of a file",
       {{"main.blend", "BLENDER"}, {long_part + "/oak.png", "x"}},
       "main.blend",
       "File name too long"},
      {"folder entry",
       {{"main.blend", "BLENDER"}, {long_part + "/", ""}},
       "main.blend",
       "File name too long"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto zip = fake_.path() / ("project" + std::to_string(i) + ".zip");
    write_zip(zip, cases[i].entries);
    const std::string sha = pool_->call("worker_put_blob", {{"path", zip.string()}})["sha"];
    // Ids start at 1, so the failure at index i is expected to carry the id i + 1.
    pool_->call("worker_enqueue", {{"id", i + 1},
                                   {"job_name", cases[i].name},
                                   {"kind", "frames"},
                                   {"frame_start", 1},
                                   {"frame_end", 1},
                                   {"blend_sha", sha},
                                   {"blob_kind", "zip"},
                                   {"blob_main", cases[i].main}});
  }
  write_file(fake_.path() / "scene.blend", "BLENDER-v304 a scene");
  const std::string scene =
      pool_->call("worker_put_blob", {{"path", (fake_.path() / "scene.blend").string()}})["sha"];
  // Queued last and free of long names. Its completion shows that the worker got past the
  // failures, and the wait below relies on it.
  pool_->call("worker_enqueue", {{"id", 99},
                                 {"job_name", "after"},
                                 {"kind", "frames"},
                                 {"frame_start", 1},
                                 {"frame_end", 1},
                                 {"blend_sha", scene}});

  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return !pool_->call("worker_state")["completed"].empty(); }));
  const auto state = pool_->call("worker_state");
  EXPECT_EQ(state["completed"][0]["id"], "99");
  ASSERT_EQ(state["failed"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(state["failed"][i]["id"], std::to_string(i + 1)) << cases[i].name;
    EXPECT_EQ(state["failed"][i]["body"]["error"], cases[i].error) << cases[i].name;
  }
  EXPECT_EQ(registrations().size(), 1u) << "every chunk ended in its own step";
  EXPECT_TRUE(shared_->running);
}

// Throws from the idle clock the first `failures` times it is asked.
class BrokenIdleClock final : public IdleClock {
 public:
  explicit BrokenIdleClock(int failures) : failures_(failures) {}
  // fetch_sub returns the value before the subtraction, so with failures at 1 the first call
  // throws and the second finds 0 and answers. The counter is atomic because the worker thread
  // uses it while the test's thread owns the object.
  std::optional<std::uint64_t> idle_seconds() override {
    if (failures_.fetch_sub(1) > 0) throw std::runtime_error("the idle clock broke");
    return 100000;
  }

 private:
  std::atomic<int> failures_;
};

TEST_F(Worker, AnUnforeseenErrorIsRetriedLikeAFailedPass) {
  // With idle_only set, the worker has to ask the clock before it leases, which is where the
  // exception strikes.
  change([](Settings& s) { s.idle_only = true; });
  config_.idle = std::make_shared<BrokenIdleClock>(1);
  spawn_worker(shared_, config_);
  ASSERT_TRUE(wait_until([&] { return !leases().empty(); }));
  EXPECT_TRUE(has_log("unexpected error: the idle clock broke; trying again in 15 s"));
  // The first pass had already registered when the clock threw. The retry starts over from the
  // registration and doesn't resume in the middle.
  EXPECT_EQ(registrations().size(), 2u) << "a new pass after the wait";
  EXPECT_TRUE(shared_->running);
  EXPECT_TRUE(shared_->loop_alive);
}

TEST_F(Worker, StartAndPauseKeepTheWishToWork) {
  // Returns false because nothing was running to pause. The wish not to work is saved all the
  // same.
  EXPECT_FALSE(pause_working(*shared_));
  EXPECT_FALSE(load_settings().working);

  // start_working takes no timings or clock, so the test's values are handed over beforehand.
  set_worker_config(config_);
  auto download = std::make_shared<getblender::Status>();
  start_working(shared_, download, nullptr);
  EXPECT_TRUE(load_settings().working);
  ASSERT_TRUE(wait_until([&] { return !leases().empty(); }));
  EXPECT_TRUE(pause_working(*shared_));
  EXPECT_FALSE(load_settings().working);
  // After a pause the thread still has to wind down, and the status is compared once it has.
  ASSERT_TRUE(ended());
  EXPECT_EQ(status(), std::make_pair(std::string("stopped"), std::string("Paused")));
}

TEST_F(Worker, StartWithoutBlenderLeavesARunningDownloadAlone) {
  change([&](Settings& s) { s.blender = (fake_.path() / "gone").string(); });
  auto download = std::make_shared<getblender::Status>();
  // Marks a download as already under way. start_working must then leave its text alone, and it
  // starts no worker, since there is no Blender to run yet. The wish to work is saved
  // nevertheless.
  download->busy = true;
  download->text = "Downloading Blender 4.2.1: 10% of 300 MB";
  start_working(shared_, download, nullptr);
  EXPECT_TRUE(load_settings().working);
  EXPECT_EQ(
      log_messages(*shared_),
      std::vector<std::string>{
          "This PC has no Blender yet, so it is being downloaded from download.blender.org."});
  EXPECT_EQ(download->text, "Downloading Blender 4.2.1: 10% of 300 MB");
  EXPECT_FALSE(shared_->running);
  EXPECT_FALSE(shared_->loop_alive);
}

TEST(DescribeRefusal, MakesOnly401And403Fatal) {
  struct Case {
    ApiError error;
    bool retry;
    std::string text;
  };
  // A 401 gets a fixed text whatever the pool said, while a 403 passes the pool's own words on.
  // Other HTTP errors keep their status code in the text, and an unreachable server has none to
  // show.
  const std::vector<Case> cases = {
      {{ApiError::Http{"nope", 403}}, false, "The pool refused: nope"},
      {{ApiError::Http{"whatever", 401}},
       false,
       "This PC's key was revoked or expired. Log out and log in again."},
      {{ApiError::Http{"busy", 503}}, true, "busy (HTTP 503)"},
      {{ApiError::Http{"gone", 404}}, true, "gone (HTTP 404)"},
      {{ApiError::Unreachable{"timed out"}}, true, "can't reach the server: timed out"},
  };
  for (const auto& c : cases) {
    const auto refusal = describe_refusal(c.error);
    EXPECT_EQ(refusal.retry, c.retry) << c.text;
    EXPECT_EQ(refusal.text, c.text);
  }
}

TEST(IdleSeconds, CountsTheUserAsAwayWhenNothingCanTell) {
  testing::FakeIdleClock clock;
  clock.seconds = 42;
  EXPECT_EQ(idle_seconds(&clock), 42.0);
  // With -1 the fake clock gives the same result as no clock at all: the largest double, which is
  // beyond any idle time a user could set.
  clock.seconds = -1;
  EXPECT_EQ(idle_seconds(&clock), std::numeric_limits<double>::max());
  EXPECT_EQ(idle_seconds(nullptr), std::numeric_limits<double>::max());
}

TEST(SystemIdleClock, CannotTellWithoutADisplay) {
  // Once with DISPLAY unset and once with a display number where no server is expected. The cast
  // gives both list entries the same type, without which the loop would not compile.
  for (const char* display : {static_cast<const char*>(nullptr), ":4242"}) {
    ScopedEnv no_display("DISPLAY", display);
    // Made after DISPLAY has been changed, so that the new clock meets the changed value.
    const auto clock = make_system_idle_clock();
    EXPECT_FALSE(clock->idle_seconds()) << (display ? display : "unset");
    EXPECT_EQ(idle_seconds(clock.get()), std::numeric_limits<double>::max());
  }
}

}  // namespace
}  // namespace corvane
