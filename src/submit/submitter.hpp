#pragma once
// The submitter's shared record: what the page's Submit tab shows, the user's
// answer to the missing-files question, and the one-submission-at-a-time flag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct SubmitState {
  std::string state;  // "", collecting, missing, uploading, done, idle, error
  std::string text;
  std::vector<std::string> missing;
  double progress = 0.0;
  std::optional<std::int64_t> job_id;
};

struct Submitter {
  std::mutex state_mutex;
  SubmitState state;

  std::mutex decision_mutex;
  std::optional<bool> decision;

  std::atomic<bool> submitting{false};
};

// Replace the stage word and its text; `missing`, `progress` and `job_id` stay.
void set_submit_status(Submitter& submitter, std::string_view stage, std::string_view text);
// The same change, used where a step only announces what it does next.
void set_submit_status_text(Submitter& submitter, std::string_view stage, std::string_view text);

}  // namespace corvane
