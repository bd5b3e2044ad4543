// The program as ordinary Linux set-ups start it: a data folder given by a
// relative path, or no HOME at all, with the real Blender in the real sandbox
// against the development pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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
using testing::make_scene;
using testing::png_info;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
// Starts the program in `folder` as its working folder, as a shell in that
// folder would.
class ProgramIn {
 public:
  ProgramIn(const fs::path& folder, const std::map<std::string, std::optional<std::string>>& environment,
            const fs::path& log) {
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    program_.emplace(std::vector<std::string>{"--hidden"}, environment, log);
    fs::current_path(before);
  }
  testing::RunningProgram& operator*() { return *program_; }

 private:
  std::optional<testing::RunningProgram> program_;
};

struct Setup {
  const char* name;
  // The data folder, relative to the working folder the program starts in.
  const char* data_folder;
  // CORVANE_DESKTOP_HOME as the program gets it; nullopt leaves it and HOME unset.
  std::optional<std::string> desktop_home;
};

class OutsideSetups : public testing::PoolSuite, public ::testing::WithParamInterface<Setup> {
 protected:
  static void SetUpTestSuite() {
    PoolSuite::SetUpTestSuite();
    scenes_ = new TempDir;
    ASSERT_TRUE(make_scene(scenes_->path() / "shot.blend", ""));
  }
  static void TearDownTestSuite() {
    PoolSuite::TearDownTestSuite();
    delete scenes_;
  }

  static inline TempDir* scenes_ = nullptr;
  TempDir start_;
  ScopedEnv blender_{"BLENDER", nullptr};
};

TEST_P(OutsideSetups, ChunksRenderWhenTheDataFolderIsNotGivenAsAnAbsolutePath) {
  const fs::path data = start_.path() / GetParam().data_folder;
  fs::create_directories(data);
  {
    // What a logged-in user who wants to work has, written where the program
    // will look for it.
    ScopedEnv home("CORVANE_DESKTOP_HOME", data.c_str());
    save_settings(testing::resuming_user_settings(pool().url()));
    ASSERT_TRUE(store_api_key(pool().url(), "e2e-key").ok());
  }
  const std::string shot =
      pool().call("worker_put_blob", {{"path", (scenes_->path() / "shot.blend").string()}})["sha"];
  pool().call("worker_enqueue", {{"id", 41},
                                 {"job_name", "Shot"},
                                 {"kind", "frames"},
                                 {"frame_start", 3},
                                 {"frame_end", 3},
                                 {"blend_sha", shot}});

  std::map<std::string, std::optional<std::string>> environment = {
      {"CORVANE_DESKTOP_HOME", GetParam().desktop_home}};
  if (!GetParam().desktop_home) environment["HOME"] = environment["XDG_DATA_HOME"] = std::nullopt;
  const fs::path log = scenes_->path() / (std::string(GetParam().name) + ".log");
  ProgramIn program(start_.path(), environment, log);

  json state;
  testing::eventually(
      [&] {
        state = pool().call("worker_state");
        return !state["completed"].empty() || !state["failed"].empty();
      },
      std::chrono::seconds(300));
  ASSERT_EQ(state["completed"].size(), 1u)
      << "failed: " << state["failed"].dump() << "\n" << read_file(log);
  const json done = state["completed"][0];
  EXPECT_EQ(done["id"], "41");
  const auto info = png_info(fs::path(done["dir"].get<std::string>()) / "frame_00003.png");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  (*program).terminate();
  // Everything the program kept is inside the data folder it was given.
  EXPECT_TRUE(fs::exists(data / "settings.json"));
}

INSTANTIATE_TEST_SUITE_P(
    DataFolders, OutsideSetups,
    ::testing::Values(Setup{"RelativeDesktopHome", "data", std::string("data")},
                      Setup{"RelativeWithDots", "a/b", std::string("./a/../a/b")},
                      Setup{"NoHome", "Corvane", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
