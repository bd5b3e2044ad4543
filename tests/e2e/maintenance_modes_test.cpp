// The maintenance modes started while the program runs on the same data
// folder: they change nothing and say why, with or without a session bus;
// once the program has ended they do their work as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/rendering_program.hpp"
#include "platform/credentials.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandOutput;

constexpr const char* kRefusal = "Corvane is running with this data folder";
constexpr const char* kNoBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-test-bus";

// The program in a mode, as a user runs it from a terminal; `environment` is
// put before it for env(1). Standard output and error together.
CommandOutput run_mode(const std::string& arguments, const std::string& environment = "") {
  return testing::run_command("env " + environment + " '" + testing::program_path().string() +
                              "' " + arguments + " 2>&1");
}

class MaintenanceModes : public testing::RenderingProgramSuite {
 protected:
  void TearDown() override {
    RenderingProgramSuite::TearDown();
    delete_api_key(pool_->url());
  }

  // Each mode refuses with the reason and a failing exit code.
  void expect_refused(const std::string& environment) {
    const std::string settings_text = testing::read_file(data_.path() / "settings.json");
    for (const char* mode :
         {"--sandbox-selftest", "--remove-sandbox", "--delete-data --remove-sandbox"}) {
      const CommandOutput output = run_mode(mode, environment);
      EXPECT_NE(output.status, 0) << mode;
      EXPECT_NE(output.out.find(kRefusal), std::string::npos) << mode << ": " << output.out;
      EXPECT_EQ(output.out.find("SELFTEST"), std::string::npos) << mode << ": " << output.out;
    }
    EXPECT_EQ(testing::read_file(data_.path() / "settings.json"), settings_text);
  }
};

TEST_F(MaintenanceModes, WhileAChunkRendersTheyLeaveItsFolderTheDataAndTheKey) {
  ASSERT_TRUE(store_api_key(pool_->url(), "running-key").ok());
  enqueue_slow_chunk(71);
  auto program = start({"--hidden"});
  const fs::path blender_log = sandbox_dir() / "work" / "chunk_71" / "blender.log";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(blender_log); }, 120s));
  ASSERT_EQ(testing::tray_tool("wait-item 60").status, 0);

  // From the same desktop, and from a shell without its bus (another log-in).
  expect_refused("");
  expect_refused(kNoBus);
  EXPECT_TRUE(fs::exists(blender_log)) << "the rendering chunk's folder was emptied";
  EXPECT_EQ(read_api_key(pool_->url()), "running-key");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(pool_->requests_to("POST", "/api/chunks/71/fail").empty())
      << "the render was disturbed";

  ASSERT_EQ(testing::tray_tool("click Quit").status, 0);
  ASSERT_EQ(program->wait_for_exit(30s), 0);

  // Nothing runs now: the modes work as they always did.
  const CommandOutput selftest = run_mode("--sandbox-selftest");
  EXPECT_EQ(selftest.status, 0);
  EXPECT_NE(selftest.out.find("SELFTEST PASS internet"), std::string::npos) << selftest.out;
  const CommandOutput removal = run_mode("--delete-data --remove-sandbox");
  EXPECT_EQ(removal.status, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_FALSE(fs::exists(data_.path()));
  EXPECT_EQ(read_api_key(pool_->url()), std::nullopt);
}

TEST_F(MaintenanceModes, WithoutASessionBusTheDataFolderLockStillDecides) {
  auto program =
      start({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"}});
  ASSERT_TRUE(testing::eventually(
      [] {
        auto window = testing::window_titled("Corvane");
        return window && window->viewable;
      },
      60s));

  expect_refused(kNoBus);
  expect_refused("");
  EXPECT_TRUE(program->running());
  program->terminate();

  const CommandOutput removal = run_mode("--remove-sandbox --delete-data", kNoBus);
  EXPECT_EQ(removal.status, 0) << removal.out;
  EXPECT_FALSE(fs::exists(data_.path()));
}

}  // namespace
}  // namespace corvane
