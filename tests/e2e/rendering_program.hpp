#pragma once
// A suite that starts the real program on a data folder of its own, for a
// user who was working when it last ended, against one development pool that
// holds a scene which renders for minutes: the program can be caught while a
// chunk renders in the real sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/desktop_support.hpp"
#include "foundation/settings.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker_support/blender_run.hpp"

namespace corvane::testing {

class RenderingProgramSuite : public PoolSuite {
 protected:
  static void SetUpTestSuite() {
    PoolSuite::SetUpTestSuite();
    scenes_ = new TempDir;
    ASSERT_TRUE(make_scene(slow_scene(), kSlowScene));
  }
  static void TearDownTestSuite() {
    PoolSuite::TearDownTestSuite();
    delete scenes_;
  }

  void SetUp() override {
    PoolSuite::SetUp();
    save_settings(resuming_user_settings(pool_->url()));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "program output:\n" << read_file(log_) << "\n";
    std::filesystem::remove(log_);
  }

  // Puts the slow scene in the pool and queues chunk `id` of it, one frame;
  // the scene's checksum.
  static std::string enqueue_slow_chunk(int id) {
    const std::string sha = pool_->call("worker_put_blob", {{"path", slow_scene().string()}})["sha"];
    pool_->call("worker_enqueue", {{"id", id},
                                   {"job_name", "Slow"},
                                   {"kind", "frames"},
                                   {"frame_start", 1},
                                   {"frame_end", 1},
                                   {"blend_sha", sha},
                                   {"lease_seconds", 90}});
    return sha;
  }

  // The program on this suite's data folder, its output in log_.
  std::unique_ptr<RunningProgram> start(
      const std::vector<std::string>& arguments,
      std::map<std::string, std::optional<std::string>> environment = {},
      bool own_process_group = false) {
    environment.emplace("CORVANE_DESKTOP_HOME", data_.path().string());
    return std::make_unique<RunningProgram>(arguments, environment, log_, own_process_group);
  }

  static std::filesystem::path slow_scene() { return scenes_->path() / "slow.blend"; }

  static inline TempDir* scenes_ = nullptr;
  TempDir data_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  ScopedEnv blender_{"BLENDER", nullptr};
  std::filesystem::path log_ =
      data_.path().parent_path() / (data_.path().filename().string() + ".log");
};

}  // namespace corvane::testing
