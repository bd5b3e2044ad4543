#include "submit/submitter.hpp"

#include <system_error>
#include <thread>
#include <type_traits>

#include "core/settings.hpp"
#include "submit/submit.hpp"

namespace corvane {

void set_submit_status(Submitter& submitter, std::string_view stage, std::string_view text) {
  std::lock_guard lock(submitter.state_mutex);
  submitter.state.state = stage;
  submitter.state.text = text;
}

void set_submit_status_text(Submitter& submitter, std::string_view stage, std::string_view text) {
  set_submit_status(submitter, stage, text);
}

std::filesystem::path staging_dir() { return data_dir() / "staging"; }

Status submit_start(std::shared_ptr<Submitter> submitter, Request request) {
  // Of two quick clicks exactly one gets here first; the other touches nothing.
  if (submitter->submitting.exchange(true)) return fail(kAlreadySubmitting);
  {
    std::lock_guard lock(submitter->state_mutex);
    submitter->state = SubmitState{};
    submitter->state.state = "collecting";
  }
  {
    std::lock_guard lock(submitter->decision_mutex);
    submitter->decision.reset();
  }
  std::thread(run_submission_thread, std::move(submitter), std::move(request)).detach();
  return {};
}

void run_submission_thread(std::shared_ptr<Submitter> submitter, Request request) {
  const auto staging = staging_dir();
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  SubmissionOutcome outcome = run_submission(*submitter, request, staging);
  std::filesystem::remove_all(staging, ignored);

  std::visit(
      [&](auto& result) {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, Error>) {
          set_submit_status(*submitter, "error", result.message);
        } else if constexpr (std::is_same_v<T, NotSubmitted>) {
          set_submit_status(*submitter, "idle", kDeclinedText);
        } else {
          std::lock_guard lock(submitter->state_mutex);
          submitter->state.state = "done";
          submitter->state.text = result.message;
          submitter->state.job_id = result.job_id;
        }
      },
      outcome);
  submitter->submitting.store(false);
}

std::optional<std::string> choose_scene(Dialogs& dialogs) {
  auto chosen = dialogs.pick_file("Choose the scene to render",
                                  {FileFilter{"Blender scene", {"blend"}}, FileFilter{"Project zip", {"zip"}}});
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->string();
}

CommandOutcome submit_start_command(AppContext& app, nlohmann::json request) {
  auto read = read_request(request);
  if (!read) return reject(read.error());
  auto started = submit_start(app.submitter, std::move(*read));
  if (!started) return reject(started.error());
  return answer_null();
}

CommandOutcome choose_scene_command(AppContext& app) {
  auto chosen = choose_scene(*app.dialogs);
  if (!chosen) return answer_null();
  return answer(*chosen);
}

}  // namespace corvane
