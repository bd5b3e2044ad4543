#pragma once
// The My jobs commands of the page. Each runs as a task and hands its blocking
// body (jobs.hpp, job_files.hpp) to the runtime's blocking pool.
#include <cstdint>
#include <string>

#include "app/commands.hpp"

namespace corvane {

CommandOutcome my_jobs_command(AppContext& app);
CommandOutcome job_detail_command(AppContext& app, std::int64_t id);
CommandOutcome job_action_command(AppContext& app, std::int64_t id, std::string action);
CommandOutcome job_preview_command(AppContext& app, std::int64_t id);
// Asks for a folder first; null when the user cancels. Shows the saved file
// or folder in the file manager afterwards.
CommandOutcome job_download_command(AppContext& app, std::int64_t id);

inline constexpr const char* kDownloadFolderTitle = "Where should the render go?";

}  // namespace corvane
