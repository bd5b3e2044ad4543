#pragma once
// The finished-jobs watcher: every 30 s it looks at the user's own jobs and,
// when one it last saw queued or running is done or failed, logs a line and
// shows a desktop notification (unless the `notify` setting is off).
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/notifier.hpp"
#include "shared/shared.hpp"

namespace corvane {

inline constexpr std::uint64_t kJobWatchSeconds = 30;

// The watcher's memory and one look at the jobs; the thread repeats pass()
// after each sleep. Kept apart from the thread so a look can be driven alone.
class FinishedJobsWatch {
 public:
  FinishedJobsWatch(std::shared_ptr<Notifier> notifier, std::shared_ptr<Shared> shared);

  // Takes the settings snapshot, forgets everything when the account
  // ("{server}|{name}") changed, fetches the jobs and notifies. Never throws:
  // an unforeseen error is logged and the next pass goes on.
  void pass();

 private:
  void look();

  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<Shared> shared_;
  std::string account_key_;
  std::unordered_map<std::int64_t, std::string> statuses_;
};

// The thread body: sleep, pass, for ever. Never returns.
[[noreturn]] void watch_finished_jobs(std::shared_ptr<Notifier> notifier, std::shared_ptr<Shared> shared);

}  // namespace corvane
