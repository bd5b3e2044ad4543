#pragma once
// The worker's shared record: status, live settings, activity log and the
// flags that start, stop and hold the worker.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/settings.hpp"

namespace corvane {

struct WorkerStatus {
  std::string state = "stopped";
  std::string text = "Paused";
  std::string blender;
  std::uint32_t chunks_done = 0;
  double tokens = 0.0;
};

struct Shared {
  std::mutex status_mutex;
  WorkerStatus status;

  std::mutex settings_mutex;
  Settings settings;

  std::mutex log_mutex;
  std::deque<std::string> log;

  std::atomic<bool> running{false};
  std::atomic<bool> loop_alive{false};
  std::atomic<bool> update_pending{false};
};

inline constexpr std::size_t kLogLines = 200;

std::shared_ptr<Shared> new_shared(Settings settings);
void set_status(Shared& shared, std::string_view word, std::string_view text);
void append_log(Shared& shared, std::string_view message);
Settings settings_snapshot(Shared& shared);
void wait_while_working(Shared& shared, std::uint64_t seconds);

// The line append_log stores for a message at the given local time.
std::string log_line(int hour, int minute, int second, std::string_view message);

}  // namespace corvane
