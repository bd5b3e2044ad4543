// The real program ended from outside while a chunk renders: a session's
// log-out or shut-down, `kill` or a service manager (SIGTERM, SIGHUP) and a
// terminal's Ctrl-C (SIGINT to the whole foreground job) end it as the tray's
// Quit does: the chunk goes back to the pool, the exit code is Quit's, and
// the wish to work stays for the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/rendering_program.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProgramEnd : public testing::RenderingProgramSuite {
 protected:
  // The program resumed at start, with chunk `id` rendering in Blender.
  std::unique_ptr<testing::RunningProgram> start_rendering(int id) {
    slow_sha_ = enqueue_slow_chunk(id);
    auto program = start({"--hidden"}, {}, /*own_process_group=*/true);
    EXPECT_TRUE(
        testing::eventually([&] { return testing::blenders_mentioning(scene()) > 0; }, 120s));
    return program;
  }

  std::string scene() const { return (cache_dir() / (slow_sha_ + ".blend")).string(); }

  std::string slow_sha_;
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
    pool_->reset();
    ASSERT_TRUE(store_api_key(pool_->url(), "end-key").ok());
    save_settings(testing::resuming_user_settings(pool_->url()));
    ++id;
    auto program = start_rendering(id);
    ASSERT_TRUE(program->running());
    if (c.after_tray_quit) {
      ASSERT_EQ(testing::tray_tool("wait-item 60").status, 0);
    }
    std::this_thread::sleep_for(2s);
    ASSERT_GT(testing::blenders_mentioning(scene()), 0u) << "Blender is rendering";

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
    EXPECT_TRUE(testing::eventually([&] { return testing::blenders_mentioning(scene()) == 0; }, 10s));
    EXPECT_TRUE(load_settings().working) << "ending keeps the wish to work";
  }
}

}  // namespace
}  // namespace corvane
