#pragma once
// The user's own render jobs on the pool: list, details and actions. Nothing
// is kept between calls: each one reads settings.json and the stored key
// afresh, so a log-in, log-out or change of server counts at the next call.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"

namespace corvane {

// Copies, in the given order, the entries that are objects whose `owner` is a
// JSON string byte-equal to `name`. Anything that is not an array gives [].
nlohmann::json keep_own_jobs(const nlohmann::json& jobs, std::string_view name);

// GET /api/jobs filtered to the saved account name; a non-array answer is [].
Result<nlohmann::json> fetch_my_jobs();

// GET /api/jobs/{id}, the answer unchanged (null for a body that is not JSON).
Result<nlohmann::json> job_detail_task(std::int64_t id);

// POST /api/jobs/{id}/{action} for `retry`, `cancel` or `delete` exactly;
// anything else fails with "unknown action" before any request.
Status job_action_task(std::int64_t id, std::string_view action);

// "/api/jobs/{id}" with the id in plain decimal, sign kept.
std::string job_path(std::int64_t id);

}  // namespace corvane
