#pragma once
// A worker's surroundings for tests: a data folder of its own, the real
// sandbox prepared as a pass of the work loop prepares it, a client for the
// development pool, and a Blender (the real one or tests/worker_support's
// fake) that the sandbox may reach.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "blender/sandbox.hpp"
#include "foundation/settings.hpp"
#include "platform/idle.hpp"
#include "shared/shared.hpp"
#include "support/dev_pool.hpp"
#include "support/paths.hpp"
#include "worker/work_context.hpp"

namespace corvane::testing {

class FakeIdleClock final : public IdleClock {
 public:
  std::optional<std::uint64_t> idle_seconds() override {
    const long long value = seconds.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  std::atomic<long long> seconds{100000};  // negative: the clock cannot tell
};

// Copies the fake Blender into `folder` with the behaviour given; its path.
inline std::filesystem::path install_fake_blender(
    const std::filesystem::path& folder,
    const nlohmann::json& behaviour = nlohmann::json::object()) {
  std::filesystem::create_directories(folder);
  const auto program = folder / "blender";
  std::filesystem::copy_file(source_dir() / "tests" / "worker_support" / "fake_blender.py", program,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(
      program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
  write_file(folder / "behaviour.json", behaviour.dump());
  return program;
}

// The activity log's messages without their time stamps.
inline std::vector<std::string> log_messages(Shared& shared) {
  std::lock_guard lock(shared.log_mutex);
  std::vector<std::string> messages;
  for (const auto& line : shared.log) messages.push_back(line.substr(10));
  return messages;
}

class WorkerSurroundings {
 public:
  WorkerSurroundings() : home_("CORVANE_DESKTOP_HOME", data_.path().c_str()) {
    shared = new_shared(default_settings());
    shared->running = true;
  }

  // The sandbox and grants of a pass, a client for the pool and node id 42.
  bool prepare(const DevPool& pool, const std::filesystem::path& blender) {
    auto container = ensure_app_container();
    auto sandbox = prepare_sandbox();
    if (!container || !sandbox) return false;
    context.container = container.value();
    context.sandbox = sandbox.value();
    context.blender = blender;
    for (const auto& [folder, mask] :
         {std::pair{sandbox_dir(), kAccessAll}, std::pair{cache_dir(), kAccessReadExecute},
          std::pair{context.sandbox.scripts, kAccessReadExecute},
          std::pair{blender.parent_path(), kAccessReadExecute}})
      if (!grant_folder_access(*shared, context.container, folder, mask)) return false;
    context.client = new_api_client(pool.url(), "test-key");
    context.shared = shared;
    context.node_id = 42;
    context.registration = {{"name", "test"}};
    context.idle = idle;
    return true;
  }

  const std::filesystem::path& data() const { return data_.path(); }
  // A folder outside the data folder for the fake Blender.
  const std::filesystem::path& fake_folder() const { return fake_.path(); }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<FakeIdleClock> idle = std::make_shared<FakeIdleClock>();
  WorkContext context;

 private:
  TempDir data_;
  TempDir fake_;
  ScopedEnv home_;
};

}  // namespace corvane::testing
