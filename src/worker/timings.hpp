#pragma once
// The worker's waits and limits. The defaults are the program's behaviour;
// tests hand in shorter ones so that a retry or a render limit takes seconds,
// not minutes or hours.
#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/json_text.hpp"

namespace corvane {

struct WorkTimings {
  std::uint64_t retry_seconds = 15;         // after a retried outcome of a pass
  std::uint64_t lease_retry_seconds = 10;   // after a failed lease
  std::uint64_t backoff_first_seconds = 2;  // empty pool: 2, 4, 8, 10, 10, ...
  std::uint64_t backoff_max_seconds = 10;
  std::uint64_t cycle_seconds = 1;  // update pending, user present
  double keepalive_seconds = 10.0;  // keep-alive while waiting for the user
  double heartbeat_max_seconds = 15.0;
  std::chrono::milliseconds monitor_poll{500};
  std::chrono::milliseconds kill_wait{10000};
  double render_limit_seconds = 10800.0;  // 3 hours
  double benchmark_limit_seconds = 1800.0;
  std::uint64_t project_cap = 21474836480ull;  // 20 GiB unpacked per project
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds as the activity log shows them, with one decimal ("12.3").
inline std::string one_decimal(double seconds) {
  return json_text::fixed_number(seconds, 1);
}

}  // namespace corvane
