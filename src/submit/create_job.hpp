#pragma once
// Turning the user's render settings into a job of the pool once the scene is
// there, and the message shown when it is queued.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"
#include "shared/api_client.hpp"
#include "submit/request.hpp"

namespace corvane {

inline constexpr std::uint64_t kCreateJobTimeoutSeconds = 60;

struct Submitted {
  std::int64_t job_id = 0;
  std::string message;
};

// An optional sign and decimal digits within the signed 64-bit range, white
// space allowed around; otherwise "Frames must look like 1-250.".
Result<std::int64_t> parse_frame_number(std::string_view text);

// The job name: the typed name trimmed, else the scene's file stem, else "job".
std::string job_name(const Request& request);

// The body of POST /api/jobs, or the refusal of a malformed frame range or
// tile grid. `upload_answer` is the pool's answer to the upload.
Result<nlohmann::json> job_body(const Request& request, const nlohmann::json& upload_answer);

// "Job {} queued: {}. Saved in Blender {}, so workers need that version or newer."
Submitted queued_job(const nlohmann::json& job_answer, const nlohmann::json& upload_answer);

Result<Submitted> create_job(const ApiClient& client, const Request& request,
                             const nlohmann::json& upload_answer);

}  // namespace corvane
