#include "app/job_commands.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "app/ui_state.hpp"
#include "foundation/task_pool.hpp"
#include "submit/job_files.hpp"
#include "submit/jobs.hpp"

namespace corvane {
namespace {

// Runs `body` on the blocking pool; a body that ends by throwing rejects the
// command with the runtime's description.
template <typename Body, typename ToOutcome>
CommandOutcome on_blocking_pool(AppContext& app, Body body, ToOutcome to_outcome) {
  try {
    auto result = app.tasks->run_blocking(std::move(body));
    if (!result) return reject(result.error());
    return to_outcome(result);
  } catch (const std::exception& e) {
    return reject(e.what());
  } catch (...) {
    return reject("the background task failed");
  }
}

}  // namespace

CommandOutcome my_jobs_command(AppContext& app) {
  return on_blocking_pool(app, [] { return fetch_my_jobs(); }, [](auto& jobs) { return answer(jobs.value()); });
}

CommandOutcome job_detail_command(AppContext& app, std::int64_t id) {
  return on_blocking_pool(app, [id] { return job_detail_task(id); }, [](auto& job) { return answer(job.value()); });
}

CommandOutcome job_action_command(AppContext& app, std::int64_t id, std::string action) {
  return on_blocking_pool(
      app, [id, action = std::move(action)] { return job_action_task(id, action); },
      [](auto&) { return answer_null(); });
}

CommandOutcome job_preview_command(AppContext& app, std::int64_t id) {
  return on_blocking_pool(app, [id] { return job_preview_task(id); }, [](auto& preview) {
    return preview.value() ? answer(*preview.value()) : answer_null();
  });
}

CommandOutcome job_download_command(AppContext& app, std::int64_t id) {
  std::optional<std::filesystem::path> folder;
  try {
    folder = app.dialogs->pick_folder(kDownloadFolderTitle);
  } catch (const std::exception&) {
    folder.reset();
  }
  if (!folder || folder->empty()) return answer_null();
  return on_blocking_pool(app, [id, folder = *folder] { return job_download_task(id, folder); },
                          [&app](auto& saved) {
                            std::error_code ec;
                            const auto absolute = std::filesystem::absolute(saved->saved, ec);
                            try {
                              (void)app.opener->reveal(ec ? saved->saved : absolute);
                            } catch (...) {
                              // Showing the result is a courtesy; the download stands.
                            }
                            return answer(nlohmann::json{{"deleted", saved->deleted},
                                                         {"saved", valid_utf8(saved->saved.string())}});
                          });
}

}  // namespace corvane
