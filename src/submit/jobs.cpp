/*
 * Talks to the pool about render jobs in one pattern: take the client and account name from the
 * settings, send one request, and hand back either the answer or a message text. Only the list is
 * filtered by owner, on this side, after the answer has come.
 */
#include "submit/jobs.hpp"

#include "shared/api_client.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kJobRequestSeconds = 20;

}  // namespace

std::string job_path(std::int64_t id) { return "/api/jobs/" + std::to_string(id); }

nlohmann::json keep_own_jobs(const nlohmann::json& jobs, std::string_view name) {
  nlohmann::json own = nlohmann::json::array();
  if (!jobs.is_array()) return own;
  for (const auto& job : jobs) {
    if (!job.is_object()) continue;
    auto owner = job.find("owner");
    // The type must be checked first: get_ref throws when `owner` is not a string, and one odd
    // entry would then lose the whole list.
    if (owner == job.end() || !owner->is_string()) continue;
    if (owner->get_ref<const std::string&>() == name) own.push_back(job);
  }
  return own;
}

Result<nlohmann::json> fetch_my_jobs() {
  auto login = client_from_settings();
  if (!login) return fail(login.error());
  auto jobs = api_request(login->client, "GET", "/api/jobs", std::nullopt, kJobRequestSeconds);
  if (!jobs) return fail(format_api_error(jobs.error()));
  return keep_own_jobs(jobs.value(), login->name);
}

Result<nlohmann::json> job_detail_task(std::int64_t id) {
  auto login = client_from_settings();
  if (!login) return fail(login.error());
  auto job = api_request(login->client, "GET", job_path(id), std::nullopt, kJobRequestSeconds);
  if (!job) return fail(format_api_error(job.error()));
  return std::move(job.value());
}

Status job_action_task(std::int64_t id, std::string_view action) {
  // The action becomes part of the path, as in /api/jobs/7/retry, so it must be one of these exact
  // words.
  if (action != "retry" && action != "cancel" && action != "delete") return fail("unknown action");
  auto login = client_from_settings();
  if (!login) return fail(login.error());
  auto done = api_request(login->client, "POST", job_path(id) + "/" + std::string(action),
                          nlohmann::json::object(), kJobRequestSeconds);
  if (!done) return fail(format_api_error(done.error()));
  return {};
}

}  // namespace corvane
