/*
 * Holds the state shared between threads: status, settings and log each have their own mutex, and
 * no function here takes more than one of them.
 */
#include "shared/shared.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace corvane {

std::shared_ptr<Shared> new_shared(Settings settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  return shared;
}

void set_status(Shared& shared, std::string_view word, std::string_view text) {
  // One lock covers both fields, so a reader holding the same mutex can't see the new state beside
  // the old text.
  std::lock_guard lock(shared.status_mutex);
  shared.status.state = word;
  shared.status.text = text;
}

std::string log_line(int hour, int minute, int second, std::string_view message) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d  ", hour, minute, second);
  std::string line = prefix;
  line += message;
  return line;
}

void append_log(Shared& shared, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = log_line(local.tm_hour, local.tm_min, local.tm_sec, message);

  // The line is already built, so the lock is held just for storing it and dropping the oldest
  // lines past kLogLines.
  std::lock_guard lock(shared.log_mutex);
  shared.log.push_back(std::move(line));
  while (shared.log.size() > kLogLines) shared.log.pop_front();
}

Settings settings_snapshot(Shared& shared) {
  std::lock_guard lock(shared.settings_mutex);
  return shared.settings;
}

void wait_while_working(Shared& shared, std::uint64_t seconds) {
  // Clamped so that an absurd wait cannot overflow the clock's arithmetic.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
  // Checking the flag every 200 ms lets a stop cut a long wait short; if the flag is already
  // false, this returns at once.
  while (shared.running.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace corvane
