/*
 * Changes the stage and its text under one state_mutex lock, so a reader holding that lock sees a
 * matching pair.
 */
#include "submit/submitter.hpp"

namespace corvane {

void set_submit_status(Submitter& submitter, std::string_view stage, std::string_view text) {
  std::lock_guard lock(submitter.state_mutex);
  submitter.state.state = stage;
  submitter.state.text = text;
}

void set_submit_status_text(Submitter& submitter, std::string_view stage, std::string_view text) {
  set_submit_status(submitter, stage, text);
}

}  // namespace corvane
