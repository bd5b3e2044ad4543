#pragma once
// What one pass of the work loop hands to the lease loop and to run_chunk.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "blender/sandbox.hpp"
#include "platform/idle.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/api_client.hpp"
#include "shared/shared.hpp"
#include "worker/timings.hpp"

namespace corvane {

struct WorkContext {
  ApiClient client;
  AppContainer container;
  std::filesystem::path blender;
  Sandbox sandbox;
  nlohmann::json registration;  // re-sent unchanged as the keep-alive
  std::shared_ptr<Shared> shared;
  std::int64_t node_id = 0;
  // The pass's facilities: how long the user has been away, and the waits.
  std::shared_ptr<IdleClock> idle;
  WorkTimings timings;
};

}  // namespace corvane
