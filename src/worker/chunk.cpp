/*
 * Carries one leased chunk from the scene download to the upload or the failure report, blocking
 * the caller's thread. run_chunk checks the hash, fetches the scene, prepares a work folder and
 * starts Blender in the sandbox; monitor then polls the process, sends heartbeats and returns a
 * RunEnd. That verdict decides the rest: a lost chunk gets no report, a paused or preempted one is
 * given back, and any other is uploaded or reported as failed. Chunk fields are read through
 * member, so a missing key reads as null instead of throwing.
 */
#include "worker/chunk.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/json_text.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/api_client.hpp"
#include "shared/script_output.hpp"
#include "shared/scripts.hpp"
#include "worker/scene_fetch.hpp"
#include "worker/upload.hpp"
#include "worker/work_context.hpp"
#include "worker/worker.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Returned by reference for a missing key, so it must outlive the callers. Being null, it makes a
// missing key and one set to null read the same.
const json kAbsent = nullptr;

const json& member(const json& chunk, const char* key) {
  if (!chunk.is_object()) return kAbsent;
  const auto it = chunk.find(key);
  return it == chunk.end() ? kAbsent : *it;
}

std::string text_member(const json& chunk, const char* key, const std::string& fallback) {
  const json& value = member(chunk, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Equal JSON values of the same type: 12 and 12.0 differ.
bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

enum class HandBack { none, paused, preempted, lost };

// exit_code counts only when ended is true. Reason none with ended false means the run was killed
// and gave no exit code in time.
struct RunEnd {
  HandBack reason = HandBack::none;
  bool ended = false;
  std::uint32_t exit_code = 0;
};

// Watches the run until it ends, must be handed back, or passes the limit.
RunEnd monitor(WorkContext& context, SandboxedProcess& process, const json& chunk, bool idle_only,
               Clock::time_point start) {
  Shared& shared = *context.shared;
  const WorkTimings& timings = context.timings;
  const auto poll = static_cast<std::uint32_t>(timings.monitor_poll.count());
  const auto kill_wait = static_cast<std::uint32_t>(timings.kill_wait.count());
  const double interval = heartbeat_interval_seconds(chunk, timings.heartbeat_max_seconds);
  const std::string heartbeat = "/api/chunks/" + std::to_string(chunk_id(chunk)) + "/heartbeat";
  auto last_heartbeat = Clock::now();

  auto hand_back = [&](HandBack reason) {
    terminate_job(process);
    (void)wait_for_exit(process, kill_wait);
    return RunEnd{reason, false, 0};
  };

  while (true) {
    // Looked at first, so a run that has finished counts as finished even if a pause or the user's
    // return falls in the same round. This wait is also what paces the loop.
    if (const auto code = wait_for_exit(process, poll)) return RunEnd{HandBack::none, true, *code};
    if (!shared.running.load()) return hand_back(HandBack::paused);
    // An idle time under 5 seconds means the user is back, which matters only to a chunk run with
    // idle_only.
    if (idle_only && idle_seconds(context.idle.get()) < 5.0) return hand_back(HandBack::preempted);
    if (seconds_since(start) > timings.render_limit_seconds) {
      // Past the limit the reason stays none, so run_chunk doesn't give the chunk back but judges
      // it like a run that ended by itself. If no exit code arrives within kill_wait, the failure
      // report says "exit killed".
      terminate_job(process);
      if (const auto code = wait_for_exit(process, kill_wait))
        return RunEnd{HandBack::none, true, *code};
      return RunEnd{HandBack::none, false, 0};
    }
    if (seconds_since(last_heartbeat) >= interval) {
      const auto sent = Clock::now();
      auto answer =
          api_request(context.client, "POST", heartbeat, json{{"node_id", context.node_id}}, 10);
      // Only a 409 ends the render, as the chunk is then no longer this worker's. After other
      // errors the next heartbeat follows an interval later, so a short network failure costs
      // nothing.
      if (!answer && answer.error().status() == 409) return hand_back(HandBack::lost);
      last_heartbeat = sent;
    }
  }
}

void give_back(WorkContext& context, const json& chunk) {
  (void)api_request(context.client, "POST",
                    "/api/chunks/" + std::to_string(chunk_id(chunk)) + "/fail",
                    json{{"node_id", context.node_id}, {"preempted", true}}, 30);
}

}  // namespace

std::int64_t chunk_id(const json& chunk) {
  const json& id = member(chunk, "id");
  // Parsed non-negative numbers are stored as unsigned, and is_number_integer is true for them
  // too, so they must be caught first: 9223372036854775808 then gives 0 instead of a negative id.
  if (id.is_number_unsigned())
    return id.get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(id.get<std::uint64_t>())
               : 0;
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return 0;
}

std::string chunk_label(const json& chunk) {
  auto shown = [&](const char* key) { return json_text::compact(member(chunk, key)); };
  const json& kind = member(chunk, "kind");
  std::string text;
  if (kind == "frames") {
    text = same_value(member(chunk, "frame_start"), member(chunk, "frame_end"))
               ? "frame " + shown("frame_start")
               : "frames " + shown("frame_start") + "–" + shown("frame_end");
  } else if (kind == "probe") {
    text = "reading the frame range and resolution";
  } else {
    text = "tile " + shown("tile") + " of " + shown("tiles_x") + "×" + shown("tiles_y");
  }
  return "'" + text_member(chunk, "job_name", "?") + "': " + text;
}

bool is_valid_blob_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Aims at three heartbeats per lease: 60 gives one every 20 seconds, or every max_seconds if that
// is shorter. A lease of 0 gives 0, so monitor sends one after each poll.
double heartbeat_interval_seconds(const json& chunk, double max_seconds) {
  const json& lease = member(chunk, "lease_seconds");
  if (!lease.is_number()) return max_seconds;
  const double seconds = lease.get<double>();
  if (seconds < 0) return max_seconds;
  return std::min(seconds / 3.0, max_seconds);
}

std::string render_order(const json& chunk, const fs::path& out_dir, bool use_gpu) {
  json order = chunk.is_object() ? chunk : json::object();
  // Set after the copy, so values the chunk already has under these two keys are replaced.
  order["out_dir"] = out_dir.string();
  order["gpu"] = use_gpu;
  return json_text::compact(order);
}

std::string render_failure_line(std::string_view detail) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= detail.size()) {
    auto end = detail.find('\n', start);
    if (end == std::string_view::npos) end = detail.size();
    std::string line = trim(detail.substr(start, end - start));
    if (!line.empty() && line.rfind("Blender ", 0) != 0) kept.push_back(std::move(line));
    start = end + 1;
  }
  std::string chosen = "no output";
  if (!kept.empty()) chosen = kept.back();
  // Searches from the end for "rror", which fits both "Error" and "error". From the lines "Error:
  // no camera", "Saved" and "Blender quit", the last was dropped above and the first is chosen.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->find("rror") != std::string::npos) {
      chosen = *it;
      break;
    }
  }
  return tail_chars(chosen, 200);
}

void fail_chunk(WorkContext& context, const json& chunk, const std::string& error) {
  (void)api_request(context.client, "POST",
                    "/api/chunks/" + std::to_string(chunk_id(chunk)) + "/fail",
                    json{{"error", error}, {"node_id", context.node_id}}, 30);
}

void report_render_failure(WorkContext& context, const json& chunk, const fs::path& work_folder,
                           bool ended, std::uint32_t exit_code) {
  const auto log = safe_join(work_folder, "blender.log");
  const std::string tail = log ? read_log_tail(*log, 3000) : "";
  std::string detail = tail;
  if (tail.find("not a blend file") != std::string::npos ||
      tail.find("newer version of Blender") != std::string::npos) {
    // Copied out so that status_mutex is free again before the log line and the request to the
    // pool.
    std::string blender;
    {
      std::lock_guard lock(context.shared->status_mutex);
      blender = context.shared->status.blender;
    }
    detail = "This worker's " + blender + " can't open this file, which was saved in Blender " +
             text_member(chunk, "blend_version", "a newer version") +
             ". Install that Blender version (or newer) on this machine and choose it in the app's "
             "settings.\n\n" +
             tail;
  }
  const std::string exit_text = ended ? std::to_string(exit_code) : "killed";
  append_log(*context.shared,
             "  Blender failed (exit " + exit_text + "): " + render_failure_line(detail));
  fail_chunk(context, chunk, "exit " + exit_text + "\n" + detail);
}

void run_chunk(WorkContext& context, const json& chunk, bool use_gpu, bool idle_only) {
  Shared& shared = *context.shared;
  const std::int64_t id = chunk_id(chunk);
  const std::string label = chunk_label(chunk);
  append_log(shared, "Job " + label);
  set_status(shared, "rendering", "Downloading the scene for " + label);
  auto refuse = [&](const std::string& text) { fail_chunk(context, chunk, text); };

  const std::string sha = text_member(chunk, "blend_sha", "");
  if (!is_valid_blob_hash(sha)) return refuse("the server sent a bad file hash");
  const auto scene = fetch_chunk_scene(context, chunk, sha);
  if (!scene) return refuse(scene.error());
  if (auto written = write_scripts(context.sandbox.scripts); !written)
    return refuse(written.error());

  const fs::path work = context.sandbox.work / ("chunk_" + std::to_string(id));
  std::error_code ec;
  // Without this, files from an earlier run of the same chunk, such as meta.json, would mix with
  // this run's.
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return refuse("can't make a work folder: " + ec.message());

  // Blender works through its arguments in order, so the scene must come before --python for the
  // script to find it loaded. --disable-autoexec keeps scripts stored in the scene from running on
  // load, and Blender leaves what follows "--" to render_task.py.
  const std::vector<std::string> arguments = {"-b",
                                              "--disable-autoexec",
                                              scene.value().string(),
                                              "--python",
                                              (context.sandbox.scripts / "render_task.py").string(),
                                              "--",
                                              render_order(chunk, work, use_gpu)};
  set_status(shared, "rendering", "Rendering " + label);
  const auto start = Clock::now();
  // A copy, so this chunk's GPU choice doesn't change the container kept in the context.
  AppContainer container = context.container;
  container.gpu = use_gpu;
  auto started = start_sandboxed_blender(container, context.blender, arguments, work,
                                         context.sandbox.env, work / "blender.log");
  if (!started) return refuse(started.error());

  const RunEnd end = monitor(context, started.value(), chunk, idle_only, start);
  close_sandboxed_process(started.value());
  const double render_seconds = seconds_since(start);

  switch (end.reason) {
    // Nothing is sent to the pool here, since it has already taken the chunk away.
    case HandBack::lost:
      append_log(shared, "  The pool took this chunk back (job cancelled or given to another PC).");
      return;
    case HandBack::paused:
      append_log(shared, "  Paused: chunk handed back to the pool.");
      return give_back(context, chunk);
    case HandBack::preempted:
      append_log(shared, "  You're back: chunk handed back to the pool.");
      return give_back(context, chunk);
    case HandBack::none:
      break;
  }
  // Blender can exit with 0 although its script failed, so the exit code alone doesn't decide and
  // meta.json is asked for as well.
  if (end.ended && end.exit_code == 0 && safe_join(work, "meta.json"))
    return upload_result(context, chunk, work, render_seconds);
  report_render_failure(context, chunk, work, end.ended, end.exit_code);
}

}  // namespace corvane
