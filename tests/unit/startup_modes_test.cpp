/*
 * Checks how command line arguments choose a startup mode and what run_startup then does.
 * select_startup_mode is tested alone with a table. Most run_startup tests pass actions that only
 * record their calls, while the settings and the data folder are real files in a temporary folder
 * named by CORVANE_DESKTOP_HOME. Tests that replace hold_data_folder show that a mode refuses a
 * folder in use and keeps its own hold while it works. The last test runs the real program against
 * a real keyring.
 */
#include "app/startup_modes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "platform/single_instance.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(StartupModes, WholeArgumentsInAnyPositionSelectTheMode) {
  // Arguments are compared whole and with case, so an added value, a trailing blank or a single
  // dash selects nothing. Removal wins even when the self-test is named first, and --delete-data
  // alone leaves the normal mode.
  const struct {
    std::vector<std::string> arguments;
    StartupMode mode;
  } cases[] = {
      {{"corvane"}, StartupMode::normal},
      {{"corvane", "--hidden"}, StartupMode::normal},
      {{"corvane", "--delete-data"}, StartupMode::normal},
      {{"corvane", "--remove-sandbox"}, StartupMode::remove_sandbox},
      {{"corvane", "--delete-data", "--remove-sandbox"}, StartupMode::remove_sandbox},
      {{"corvane", "--sandbox-selftest", "--remove-sandbox"}, StartupMode::remove_sandbox},
      {{"corvane", "--sandbox-selftest"}, StartupMode::sandbox_selftest},
      {{"corvane", "x", "--sandbox-selftest", "y"}, StartupMode::sandbox_selftest},
      {{"--remove-sandbox"}, StartupMode::remove_sandbox},  // the program's own path counts
      {{"corvane", "--remove-sandbox=yes"}, StartupMode::normal},
      {{"corvane", "--Remove-Sandbox"}, StartupMode::normal},
      {{"corvane", "--remove-sandbox "}, StartupMode::normal},
      {{"corvane", "--sandbox-selftest=1"}, StartupMode::normal},
      {{"corvane", "-remove-sandbox"}, StartupMode::normal},
      {{}, StartupMode::normal},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    EXPECT_EQ(select_startup_mode(c.arguments), c.mode) << joined;
  }
}

// Records what run_startup called, in order.
struct Recorder {
  std::vector<std::string> calls;
  // The functions capture this, so the recorder has to outlive the actions it hands out.
  StartupActions actions() {
    StartupActions a;
    a.remove_sandbox_profile = [this] { calls.push_back("remove profile"); };
    a.delete_api_key = [this](std::string_view server) {
      calls.push_back("delete key " + std::string(server));
    };
    a.run_sandbox_selftest = [this] {
      calls.push_back("selftest");
      return 3;
    };
    a.run_desktop_app = [this] {
      calls.push_back("desktop");
      // Neither 0 nor 1, so a test can tell that the desktop's own result became the exit code.
      return 7;
    };
    return a;
  }
};

// Gives each test a fresh data folder with saved settings and a cached file, so that both keeping
// and deleting can be seen on disk.
class StartupData : public ::testing::Test {
 protected:
  // The order of these members matters: data is built from dir, and home takes data's characters,
  // so each must exist before the next.
  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  ScopedEnv home{"CORVANE_DESKTOP_HOME", data.c_str()};
  void SetUp() override {
    Settings settings = default_settings();
    // A server other than the default shows whether the key to delete was looked up in the saved
    // settings.
    settings.server = "https://saved.example";
    save_settings(settings);
    write_file(data / "cache" / "abc.blend", "BLENDER");
  }
};

TEST_F(StartupData, RemovalWithDeleteDataDeletesTheSavedServersKeyThenTheFolder) {
  Recorder recorder;
  EXPECT_EQ(run_startup({"corvane", "--delete-data", "--sandbox-selftest", "--remove-sandbox"},
                        recorder.actions()),
            0);
  // The server's name is kept in the settings inside the folder, so it has to be read before the
  // folder is deleted.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"remove profile", "delete key https://saved.example"}));
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::exists(dir.path()));

  // A second run finds nothing to delete and still ends with 0.
  Recorder again;
  EXPECT_EQ(run_startup({"corvane", "--remove-sandbox", "--delete-data"}, again.actions()), 0);
  // settings.json went with the folder, so the server falls back to kDefaultServer and the key for
  // that one is asked for instead.
  EXPECT_EQ(again.calls, (std::vector<std::string>{"remove profile",
                                                   "delete key " + std::string(kDefaultServer)}));
}

TEST_F(StartupData, RemovalAloneAndTheOtherModesKeepTheData) {
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::vector<std::string> calls;
  } cases[] = {
      {{"corvane", "--remove-sandbox"}, 0, {"remove profile"}},
      {{"corvane", "--remove-sandbox", "--delete-data=yes"}, 0, {"remove profile"}},
      {{"corvane", "--sandbox-selftest", "--delete-data"}, 0, {"selftest"}},
      {{"corvane", "--delete-data"}, 7, {"desktop"}},
      {{"corvane", "--hidden"}, 7, {"desktop"}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_EQ(run_startup(c.arguments, recorder.actions()), c.code);
    EXPECT_EQ(recorder.calls, c.calls);
    EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
  }
}

TEST_F(StartupData, WhileAnotherInstanceHoldsTheDataFolderNoModeRuns) {
  const std::vector<std::vector<std::string>> modes = {
      {"corvane", "--remove-sandbox"},
      {"corvane", "--delete-data", "--remove-sandbox"},
      {"corvane", "--sandbox-selftest"},
  };
  for (const auto& arguments : modes) {
    Recorder recorder;
    StartupActions actions = recorder.actions();
    // nullopt is the answer for a folder that someone else holds. The mode must then end with 1
    // before it calls an action or deletes a file.
    actions.hold_data_folder = [] { return std::nullopt; };
    EXPECT_EQ(run_startup(arguments, actions), 1) << arguments.back();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{}) << arguments.back();
    EXPECT_TRUE(std::filesystem::exists(data / "cache" / "abc.blend"));
  }
  // A normal start leaves the single instance to the window shell.
  Recorder recorder;
  StartupActions actions = recorder.actions();
  actions.hold_data_folder = [] { return std::nullopt; };
  EXPECT_EQ(run_startup({"corvane"}, actions), 7);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"desktop"});
  // The message for the user has to name the folder that is in use.
  EXPECT_NE(running_instance_text(data).find(data.string()), std::string::npos);
}

TEST_F(StartupData, AModeHoldsTheDataFolderUntilItHasDoneItsWork) {
  const auto lock_file = data / "instance.lock";
  bool held_while_working = false;
  StartupActions actions;
  actions.hold_data_folder = [&] { return hold_data_folder(lock_file); };
  // The attempt is made from inside the action, while run_startup must still have its hold.
  // Success with an empty value means the lock is taken; an error would prove nothing, so it
  // doesn't count.
  actions.run_sandbox_selftest = [&] {
    auto other = try_lock_instance(lock_file);
    held_while_working = other.ok() && !other.value();
    return 0;
  };
  EXPECT_EQ(run_startup({"corvane", "--sandbox-selftest"}, actions), 0);
  EXPECT_TRUE(held_while_working);
  // This succeeds only if the hold was released by the time run_startup returned.
  auto after = try_lock_instance(lock_file);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value()) << "the mode kept the data folder after it ended";
}

// The real program, with a real keyring (tests/wrappers/startup_modes_test.sh).
TEST_F(StartupData, ProgramRemovesKeyAndFolderSilently) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr ||
      std::getenv("CORVANE_TEST_NO_BUS") != nullptr)
    GTEST_SKIP() << "needs the keyring of the wrapper";
  ASSERT_TRUE(store_api_key("https://saved.example", "to-be-deleted").ok());
  // A key for a second server shows that the deletion is limited to the saved one.
  ASSERT_TRUE(store_api_key("https://other.example", "stays").ok());
  // The second run meets a folder and a key that are already gone, and must be just as silent and
  // still end with 0.
  for (int run = 0; run < 2; ++run) {
    // popen reads standard output alone, so 2>&1 brings error messages into the check for silence
    // too. The program finds the temporary folder through the environment it inherits.
    const std::string command =
        "'" + testing::program_path().string() + "' --delete-data --remove-sandbox 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose returns a wait status, not the plain exit code, hence the macros below.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output, "") << "run " << run;
    EXPECT_FALSE(std::filesystem::exists(data));
  }
  EXPECT_EQ(read_api_key("https://saved.example"), std::nullopt);
  EXPECT_EQ(read_api_key("https://other.example"), "stays");
  // The keyring outlives the test, so the key that was meant to stay is cleared by hand.
  delete_api_key("https://other.example");
}

}  // namespace
}  // namespace corvane
