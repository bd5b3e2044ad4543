#pragma once
// The page's commands that start a submission (submit/submit.hpp).
#include <nlohmann/json.hpp>

#include "app/commands.hpp"

namespace corvane {

CommandOutcome submit_start_command(AppContext& app, nlohmann::json request);
CommandOutcome choose_scene_command(AppContext& app);

}  // namespace corvane
