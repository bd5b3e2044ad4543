#pragma once
// One leased chunk, from the scene download to the upload or the failure
// report. The chunk is the lease answer's `chunk` object, kept as JSON so that
// every key the worker does not read reaches render_task.py unchanged.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane {

struct WorkContext;  // worker/work_context.hpp

// The chunk's `id` when it is a signed 64-bit integer, else 0.
std::int64_t chunk_id(const nlohmann::json& chunk);
// "'{job_name}': {kind text}", as log and status texts show the chunk.
std::string chunk_label(const nlohmann::json& chunk);
// 64 hexadecimal digits, either case.
bool is_valid_blob_hash(std::string_view hash);
// min(lease_seconds / 3, max); max when lease_seconds is absent, not a number
// or negative.
double heartbeat_interval_seconds(const nlohmann::json& chunk, double max_seconds);
// The compact, key-sorted JSON handed to render_task.py: the chunk with
// `out_dir` and `gpu` set.
std::string render_order(const nlohmann::json& chunk, const std::filesystem::path& out_dir,
                         bool use_gpu);

// The one line of a failed render's log shown in the activity log: the last
// error line, else the last line, else "no output"; at most 200 characters.
std::string render_failure_line(std::string_view detail);

// Never fails to the caller; returns when the chunk is finished, failed or
// handed back. use_gpu and idle_only come from the lease's settings snapshot.
void run_chunk(WorkContext& context, const nlohmann::json& chunk, bool use_gpu, bool idle_only);

// POST /api/chunks/{id}/fail with `error` and `node_id`; outcome ignored.
void fail_chunk(WorkContext& context, const nlohmann::json& chunk, const std::string& error);

// Logs "  Blender failed (exit {}): {}" and reports the failure to the pool.
void report_render_failure(WorkContext& context, const nlohmann::json& chunk,
                           const std::filesystem::path& work_folder, bool ended,
                           std::uint32_t exit_code);

}  // namespace corvane
