/*
 * Turns page commands into calls on the submission code and their results into answers; a request
 * has to be read successfully before a submission starts, and errors become rejections.
 */
#include "app/submit_commands.hpp"

#include <utility>

#include "submit/request.hpp"
#include "submit/submit.hpp"

namespace corvane {

CommandOutcome submit_start_command(AppContext& app, nlohmann::json request) {
  auto read = read_request(request);
  if (!read) return reject(read.error());
  auto started = submit_start(app.submitter, std::move(*read), app.shared);
  if (!started) return reject(started.error());
  return answer_null();
}

CommandOutcome choose_scene_command(AppContext& app) {
  auto chosen = choose_scene(*app.dialogs);
  // No chosen scene is an ordinary outcome, answered with null instead of a rejection.
  if (!chosen) return answer_null();
  return answer(*chosen);
}

}  // namespace corvane
