// The real program ended from outside while a chunk renders: a session's
// log-out or shut-down, `kill` or a service manager (SIGTERM, SIGHUP) and a
// terminal's Ctrl-C (SIGINT to the whole foreground job) end it as the tray's
// Quit does: the chunk goes back to the pool, the exit code is Quit's, and
// the wish to work stays for the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/desktop_support.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker_support/blender_run.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blender processes whose command line mentions `text`.
std::size_t blenders_mentioning(const std::string& text) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string line = testing::read_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos && line.find("blender") != std::string::npos) ++count;
  }
  return count;
}

class ProgramEnd : public testing::PoolSuite {
 protected:
  static void SetUpTestSuite() {
    PoolSuite::SetUpTestSuite();
    scenes_ = new testing::TempDir;
    ASSERT_TRUE(testing::make_scene(scenes_->path() / "slow.blend", testing::kSlowScene));
  }
  static void TearDownTestSuite() {
    PoolSuite::TearDownTestSuite();
    delete scenes_;
  }

  // A pool that holds the slow scene, and a user who was working when the
  // program last ended.
  void prepare() {
    pool_->reset();
    slow_sha_ = pool_->call("worker_put_blob",
                            {{"path", (scenes_->path() / "slow.blend").string()}})["sha"];
    ASSERT_TRUE(store_api_key(pool_->url(), "end-key").ok());
    save_settings(testing::resuming_user_settings(pool_->url()));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "program output:\n" << testing::read_file(log_) << "\n";
  }

  // The program resumed at start, with chunk `id` rendering in Blender.
  std::unique_ptr<testing::RunningProgram> start_rendering(int id) {
    pool_->call("worker_enqueue", {{"id", id},
                                   {"job_name", "Slow"},
                                   {"kind", "frames"},
                                   {"frame_start", 1},
                                   {"frame_end", 1},
                                   {"blend_sha", slow_sha_},
                                   {"lease_seconds", 90}});
    auto program = std::make_unique<testing::RunningProgram>(
        std::vector<std::string>{"--hidden"},
        std::map<std::string, std::optional<std::string>>{
            {"CORVANE_DESKTOP_HOME", data_.path().string()}},
        log_,
        /*own_process_group=*/true);
    EXPECT_TRUE(testing::eventually([&] { return blenders_mentioning(scene()) > 0; }, 120s));
    return program;
  }

  std::string scene() const { return (cache_dir() / (slow_sha_ + ".blend")).string(); }

  static inline testing::TempDir* scenes_ = nullptr;
  std::string slow_sha_;
  testing::TempDir data_;
  testing::ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  testing::ScopedEnv blender_{"BLENDER", nullptr};
  fs::path log_ = data_.path().parent_path() / (data_.path().filename().string() + ".log");
};

TEST_F(ProgramEnd, ASignalToEndHandsTheChunkBackAndEndsAsQuitDoes) {
  const struct {
    const char* name;
    int signal;
    // A terminal signals its whole foreground job; kill and a session only the program.
    bool whole_job;
    bool twice;
    bool after_tray_quit;
  } cases[] = {
      {"SIGTERM", SIGTERM, false, false, false},
      {"SIGHUP", SIGHUP, false, false, false},
      {"SIGINT from a terminal", SIGINT, true, false, false},
      {"SIGHUP from a terminal", SIGHUP, true, false, false},
      {"SIGTERM twice", SIGTERM, false, true, false},
      {"SIGINT after the tray's Quit", SIGINT, true, false, true},
  };
  int id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    ++id;
    auto program = start_rendering(id);
    ASSERT_TRUE(program->running());
    if (c.after_tray_quit) {
      ASSERT_EQ(testing::tray_tool("wait-item 60").status, 0);
    }
    std::this_thread::sleep_for(2s);
    ASSERT_GT(blenders_mentioning(scene()), 0u) << "Blender is rendering";

    const auto ended = Clock::now();
    if (c.after_tray_quit) {
      ASSERT_EQ(testing::tray_tool("click Quit").status, 0);
    }
    kill(c.whole_job ? -program->pid() : program->pid(), c.signal);
    if (c.twice) {
      std::this_thread::sleep_for(200ms);
      kill(program->pid(), c.signal);
    }
    // Quit waits at most 15 whole seconds for the worker, plus one step.
    EXPECT_EQ(program->wait_for_exit(20s), 0);
    EXPECT_LT(Clock::now() - ended, 16s);
    const json handed_back =
        pool_->requests_to("POST", "/api/chunks/" + std::to_string(id) + "/fail");
    EXPECT_EQ(handed_back.size(), 1u) << handed_back.dump();
    if (!handed_back.empty()) {
      EXPECT_EQ(handed_back[0]["body"], R"({"node_id":7,"preempted":true})");
    }
    EXPECT_TRUE(testing::eventually([&] { return blenders_mentioning(scene()) == 0; }, 10s));
    EXPECT_TRUE(load_settings().working) << "ending keeps the wish to work";
  }
}

}  // namespace
}  // namespace corvane
