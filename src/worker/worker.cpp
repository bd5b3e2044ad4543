/*
 * Runs the background worker, from the start request through preparation and registration to the
 * lease loop. Two flags steer it: running says that work is wanted, loop_alive says that a thread
 * owns the loop, and the order in which they are set and read keeps it to one thread at a time.
 * Each pass builds a new WorkContext from a settings snapshot and ends with no outcome, a fatal
 * one or a retried one. A fatal outcome clears running, while a retried one leaves it set, so
 * work_loop begins another pass.
 */
#include "worker/worker.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "blender/blender.hpp"
#include "blender/sandbox.hpp"
#include "foundation/caught.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/script_output.hpp"
#include "shared/scripts.hpp"
#include "worker/blender_download.hpp"
#include "worker/lease.hpp"
#include "worker/work_context.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Guards g_config, which is replaced, changed and copied under this lock. A worker receives its
// own copy, so later changes do not reach a pass that is already running.
std::mutex g_config_mutex;
WorkerConfig g_config;

constexpr const char* kNoBlenderFound =
    "Blender was not found. Install it from download.blender.org, or choose the Blender program "
    "under Settings.";
constexpr const char* kDownloadingBlender =
    "This PC has no Blender yet, so it is being downloaded from download.blender.org.";

// How a pass ended early: fatal stops the worker, retry starts a new pass.
struct Outcome {
  bool retry = false;
  std::string text;
};
Outcome fatal(std::string text) { return {false, std::move(text)}; }
Outcome retried(std::string text) { return {true, std::move(text)}; }

// The whole text has to be a number: "12.5" gives 12.5, while "12.5 s" and an empty text give
// nothing. from_chars ignores the locale, so the decimal sign is always a point.
std::optional<double> parse_seconds(const std::string& text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

nlohmann::json registration_body(const Settings& settings, const std::string& version) {
  // A score that was never measured is reported as 1.0, while one that is not finite goes out as
  // null below.
  const double score = settings.score.value_or(1.0);
  nlohmann::json body = nlohmann::json::object();
  body["blender"] = version;
  body["features"] = nlohmann::json::array({"zip"});
  body["gpu"] = settings.device.empty() ? "CPU" : settings.device;
  body["name"] = computer_name();
  body["os"] = "Linux";
  body["score"] = std::isfinite(score) ? nlohmann::json(score) : nlohmann::json(nullptr);
  return body;
}

// Gives 0 for an answer without a usable id: no object, no such key, a string, a fraction, or a
// number too large for a signed 64-bit integer.
std::int64_t node_id_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return 0;
  const auto it = answer.find("node_id");
  if (it == answer.end()) return 0;
  // The library keeps signed and unsigned integers apart. A signed value always fits, while an
  // unsigned one has to be compared with the limit before the cast.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 0;
}

// Returns nothing on success, with the score already stored in the shared settings; an outcome
// means that the pass has to end.
std::optional<Outcome> run_speed_test(WorkContext& context, const Settings& snapshot,
                                      const std::string& version) {
  Shared& shared = *context.shared;
  set_status(shared, "benchmark", "Measuring this computer's speed (one time, about a minute)…");
  append_log(shared, "Measuring this computer's speed (one time)…");
  // The script has to be on disk before Blender starts, because the arguments below name it by
  // path.
  if (auto written = write_scripts(context.sandbox.scripts); !written)
    return fatal(written.error());

  const fs::path log = context.sandbox.temp / "benchmark.log";
  const std::vector<std::string> arguments = {
      "-b",
      "--factory-startup",
      "--python",
      (context.sandbox.scripts / "benchmark_task.py").string(),
      "--",
      (context.sandbox.temp / "bench.png").string(),
      snapshot.use_gpu ? "1" : "0"};
  AppContainer container = context.container;
  container.gpu = snapshot.use_gpu;
  auto started = start_sandboxed_blender(container, context.blender, arguments,
                                         context.sandbox.temp, context.sandbox.env, log);
  if (!started) return fatal(started.error());
  SandboxedProcess& process = started.value();

  const auto start = Clock::now();
  const auto poll = static_cast<std::uint32_t>(context.timings.monitor_poll.count());
  // Waiting in short polls and not until the exit lets a pause or the time limit end the test
  // between two polls.
  while (!wait_for_exit(process, poll)) {
    if (!shared.running.load() || seconds_since(start) > context.timings.benchmark_limit_seconds) {
      terminate_job(process);
      close_sandboxed_process(process);
      // A pause and a timeout share this outcome. After a timeout running is still set, so a new
      // pass measures again; after a pause the worker ends unless it was started again.
      return retried("benchmark stopped");
    }
  }
  close_sandboxed_process(process);

  // Read after the process has ended, so the log is complete when the markers are looked for.
  const std::string text = read_log_tail(log, kWholeLog);
  const auto marker = find_marker(text, "CORVANE_BENCH_SECONDS");
  const auto seconds = marker ? parse_seconds(*marker) : std::nullopt;
  // A time of zero or less would give an infinite or negative score that the
  // settings could not keep; it is as useless as no time at all.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0)
    return fatal("The speed test failed. Blender said:\n" + tail_chars(text, 1500));
  const std::string device = find_marker(text, "CORVANE_GPU").value_or("CPU");
  // Ten seconds make a score of 1, rounded to three decimals: 4 s give 2.5, and 30 s give 0.333.
  const double score = std::round(10.0 / *seconds * 1000.0) / 1000.0;
  append_log(shared, "Speed test: " + one_decimal(*seconds) + " s on " + device + " → score " +
                         json_text::plain_number(score));

  // All four values change and are saved under one lock. The Blender version and the GPU choice
  // are stored with the score because run_pass compares them to decide whether it still applies.
  std::lock_guard lock(shared.settings_mutex);
  shared.settings.score = score;
  shared.settings.device = device;
  shared.settings.bench_blender = version;
  shared.settings.bench_gpu = snapshot.use_gpu;
  save_settings(shared.settings);
  return std::nullopt;
}

// Stops at the first grant that fails and returns its error. Only the sandbox folder is opened
// fully; the cache, the scripts and Blender's folder are opened for reading and executing.
Status grant_worker_folders(WorkContext& context) {
  Shared& shared = *context.shared;
  AppContainer& container = context.container;
  if (auto done = grant_folder_access(shared, container, sandbox_dir(), kAccessAll); !done)
    return done;
  if (auto done = grant_folder_access(shared, container, cache_dir(), kAccessReadExecute); !done)
    return done;
  if (auto done =
          grant_folder_access(shared, container, context.sandbox.scripts, kAccessReadExecute);
      !done)
    return done;
  if (is_under_program_files(context.blender)) return {};
  // A bare program name has no parent path, so the path itself is used in place of an empty one.
  const fs::path folder =
      context.blender.has_parent_path() ? context.blender.parent_path() : context.blender;
  return grant_folder_access(shared, container, folder, kAccessReadExecute);
}

// One pass: preparation, the speed test when needed, registration, then the
// lease loop. Nothing when the lease loop returned.
std::optional<Outcome> run_pass(const std::shared_ptr<Shared>& shared_ptr,
                                const WorkerConfig& config) {
  Shared& shared = *shared_ptr;
  set_status(shared, "starting", "Getting ready…");
  // Preparation works from this one copy, so a setting changed meanwhile cannot mix old and new
  // choices within it.
  const Settings snapshot = settings_snapshot(shared);

  // The key is looked up by server, so changing the server setting needs a key for the new one.
  const auto key = read_api_key(snapshot.server);
  if (!key) return fatal("Not logged in.");

  WorkContext context;
  context.client = new_api_client(snapshot.server, *key);
  context.shared = shared_ptr;
  context.idle = config.idle;
  context.timings = config.timings;

  const auto blender = find_blender(snapshot.blender);
  if (!blender) return fatal(kNoBlenderFound);
  context.blender = *blender;
  auto version = probe_blender_version(context.blender);
  if (!version) return fatal(version.error());
  {
    std::lock_guard lock(shared.status_mutex);
    shared.status.blender = version.value();
  }

  auto container = ensure_app_container();
  if (!container) return fatal(container.error());
  // The container and the sandbox have to be in the context before folders are granted, and the
  // grants come before the speed test, which already starts Blender inside the sandbox.
  context.container = std::move(container.value());
  context.container.gpu = snapshot.use_gpu;
  auto sandbox = prepare_sandbox();
  if (!sandbox) return fatal(sandbox.error());
  context.sandbox = std::move(sandbox.value());
  if (auto granted = grant_worker_folders(context); !granted) return fatal(granted.error());

  // Measures again when there is no score yet or when the stored one belongs to another Blender
  // version or GPU choice; otherwise the saved score is used.
  if (!snapshot.score || snapshot.bench_blender != version.value() ||
      snapshot.bench_gpu != snapshot.use_gpu) {
    if (auto failed = run_speed_test(context, snapshot, version.value())) return failed;
  }

  // A second snapshot is needed because the speed test has just written the score and device to
  // the shared settings, and the first copy still holds the old values.
  const Settings registered = settings_snapshot(shared);
  context.registration = registration_body(registered, version.value());
  auto answer = api_request(context.client, "POST", "/api/nodes", context.registration, 30);
  if (!answer) {
    auto refusal = describe_refusal(answer.error());
    // The refusal decides how the pass ends: a 401 or 403 stops the worker, and other errors lead
    // to another attempt.
    return Outcome{refusal.retry, std::move(refusal.text)};
  }
  context.node_id = node_id_of(answer.value());
  append_log(shared, "Connected to " + registered.server + " as '" + computer_name() + "' with " +
                         version.value() + " (score " +
                         json_text::plain_number(registered.score.value_or(1.0)) + ")");
  lease_loop(context);
  return std::nullopt;
}

// Gives an outcome its effect. A fatal one clears running, which ends work_loop; a retried one
// just waits, and the loop goes on because running is still set.
void settle(Shared& shared, const Outcome& outcome, const WorkTimings& timings) {
  if (!outcome.retry) {
    append_log(shared, outcome.text);
    set_status(shared, "error", outcome.text);
    shared.running.exchange(false);
    return;
  }
  append_log(shared, outcome.text + "; trying again in 15 s");
  set_status(shared, "error", outcome.text + ". Trying again in 15 s…");
  wait_while_working(shared, timings.retry_seconds);
}

// One pass with its outcome settled. Nothing may escape the worker thread: it
// would end the whole program, and with `working` set the next start would
// lease the same chunk again. An unforeseen error is a retried outcome.
void settled_pass(const std::shared_ptr<Shared>& shared, const WorkerConfig& config) {
  // Stays empty when the lease loop returned normally. That loop has set its own final status, so
  // there is nothing to settle.
  std::optional<Outcome> outcome;
  try {
    outcome = run_pass(shared, config);
  } catch (...) {
    outcome = retried(unexpected_error_text());
  }
  if (!outcome) return;
  try {
    settle(*shared, *outcome, config.timings);
  } catch (...) {
    // Only the texts' memory can fail here; the outcome still takes effect.
    if (!outcome->retry)
      shared->running.exchange(false);
    else
      wait_while_working(*shared, config.timings.retry_seconds);
  }
}

}  // namespace

void set_worker_config(WorkerConfig config) {
  std::lock_guard lock(g_config_mutex);
  g_config = std::move(config);
}

WorkerConfig worker_config() {
  std::lock_guard lock(g_config_mutex);
  return g_config;
}

void start_working(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<getblender::Status>& download,
                   const std::shared_ptr<IdleClock>& idle) {
  // Stored before spawn_worker copies the configuration, so the new worker gets this clock. A null
  // clock leaves the earlier one in place.
  if (idle) {
    std::lock_guard lock(g_config_mutex);
    g_config.idle = idle;
  }
  {
    std::lock_guard lock(shared->settings_mutex);
    // The wish to work is saved first, so it is on record even when Blender still has to be
    // downloaded.
    shared->settings.working = true;
    save_settings(shared->settings);
  }
  const Settings snapshot = settings_snapshot(*shared);
  if (find_blender(snapshot.blender)) {
    spawn_worker(shared);
    return;
  }
  append_log(*shared, kDownloadingBlender);
  // No worker is spawned on this path; then_work asks the download to go on to that. Without a
  // download status nothing more happens after the log line.
  if (download) getblender::start_blender_download(download, shared, /*then_work=*/true);
}

// Asks the worker to stop but does not wait for it. The result tells whether running was set, so a
// second pause in a row gives false.
bool pause_working(Shared& shared) {
  {
    std::lock_guard lock(shared.settings_mutex);
    shared.settings.working = false;
    save_settings(shared.settings);
  }
  return shared.running.exchange(false);
}

void spawn_worker(const std::shared_ptr<Shared>& shared) { spawn_worker(shared, worker_config()); }

void spawn_worker(const std::shared_ptr<Shared>& shared, WorkerConfig config) {
  // Set before loop_alive is examined. If a loop is still alive, no thread is created, and that
  // loop finds running set when its pass ends.
  shared->running.exchange(true);
  if (shared->loop_alive.exchange(true)) return;
  try {
    // The thread is detached and holds its own shared_ptr and configuration, so neither depends on
    // the caller's lifetime.
    std::thread([shared, config = std::move(config)] { work_loop(shared, config); }).detach();
  } catch (const std::system_error& error) {
    // No thread claimed the loop after all: a later start may try again.
    shared->running.exchange(false);
    shared->loop_alive.exchange(false);
    const std::string text = std::string("Couldn't start the worker: ") + error.what();
    append_log(*shared, text);
    set_status(*shared, "error", text);
  }
}

void work_loop(std::shared_ptr<Shared> shared, WorkerConfig config) {
  while (true) {
    settled_pass(shared, config);
    // Cleared before running is read, which closes the gap with spawn_worker. A start that still
    // saw the flag set had already set running, so this loop goes on. A start that saw it cleared
    // makes its own thread, and the exchange below then returns true and this thread leaves.
    shared->loop_alive.exchange(false);
    // A start that came while this pass was ending takes effect here, without
    // a second thread.
    if (shared->running.load() && !shared->loop_alive.exchange(true)) continue;
    return;
  }
}

Refusal describe_refusal(const ApiError& error) {
  const auto status = error.status();
  if (status == 403) {
    // std::get throws if kind holds another alternative, so this relies on a 403 status coming
    // from an Http error.
    const auto& http = std::get<ApiError::Http>(error.kind);
    return {false, "The pool refused: " + http.detail};
  }
  if (status == 401)
    return {false, "This PC's key was revoked or expired. Log out and log in again."};
  return {true, format_api_error(error)};
}

double idle_seconds(IdleClock* clock) {
  const auto seconds = clock ? clock->idle_seconds() : std::nullopt;
  // A missing clock or reading counts as endless idle time, so idle-only mode does not hold work
  // back on a computer where idleness cannot be measured.
  if (!seconds) return std::numeric_limits<double>::max();
  return static_cast<double>(*seconds);
}

}  // namespace corvane
