/*
 * Keeps asking the pool for chunks and runs them one at a time for as long as shared.running stays
 * set. Each turn takes a fresh settings snapshot and passes its gates in order: a pending update,
 * the user's presence, then the lease request itself. A gate that holds back waits and starts the
 * turn again, so changed settings count from the next turn. A refusal that allows no retry clears
 * running, and the closing status step then leaves the error on display.
 */
#include "worker/lease.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "shared/api_client.hpp"
#include "worker/chunk.hpp"
#include "worker/worker.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// The status when the loop ends: an error stays visible, anything else
// becomes "Paused"; a start that came meanwhile leaves the status alone.
void settle_final_status(Shared& shared) {
  if (shared.running.load()) return;
  {
    // The lock ends with this block, so it is no longer held when set_status is called.
    std::lock_guard lock(shared.status_mutex);
    if (shared.status.state == "error") return;
  }
  set_status(shared, "stopped", "Paused");
}

}  // namespace

void lease_loop(WorkContext& context) {
  Shared& shared = *context.shared;
  const WorkTimings& timings = context.timings;
  auto keepalive = Clock::now();
  std::uint64_t backoff = timings.backoff_first_seconds;

  while (shared.running.load()) {
    const Settings snapshot = settings_snapshot(shared);

    if (shared.update_pending.load()) {
      set_status(shared, "waiting", "Updating the app…");
      wait_while_working(shared, timings.cycle_seconds);
      continue;
    }

    // Minutes become seconds as doubles: 5 minutes hold work back below 300 idle seconds, and
    // exactly 300 lets it go on. An unknown idle time arrives as the largest double and so counts
    // as away.
    if (snapshot.idle_only &&
        static_cast<double>(snapshot.idle_minutes) * 60.0 > idle_seconds(context.idle.get())) {
      set_status(shared, "away",
                 "Waiting until you're away (" + std::to_string(snapshot.idle_minutes) +
                     " min without mouse or keyboard)");
      if (seconds_since(keepalive) > timings.keepalive_seconds) {
        // A sign of life only; its outcome does not matter.
        (void)api_request(context.client, "POST", "/api/nodes", context.registration, 20);
        keepalive = Clock::now();
      }
      wait_while_working(shared, timings.cycle_seconds);
      continue;
    }

    auto answer = api_request(context.client, "POST", "/api/lease",
                              nlohmann::json{{"node_id", context.node_id}}, 60);
    if (!answer) {
      const auto refusal = describe_refusal(answer.error());
      if (refusal.retry) {
        append_log(shared, refusal.text + "; retrying in 10 s");
        set_status(shared, "error", refusal.text + ". Retrying in 10 s…");
        wait_while_working(shared, timings.lease_retry_seconds);
      } else {
        append_log(shared, refusal.text);
        set_status(shared, "error", refusal.text);
        // Without this the loop would ask again at once, since this branch does not wait.
        shared.running.exchange(false);
      }
      continue;
    }

    const auto& body = answer.value();
    // An answer without a chunk object, such as {"chunk": null}, counts as an empty pool and not
    // as an error.
    if (body.is_object()) {
      const auto chunk = body.find("chunk");
      if (chunk != body.end() && chunk->is_object()) {
        // Restarted before the chunk runs, so after a chunk longer than the keep-alive period the
        // next turn spent waiting for the user sends a sign of life at once.
        keepalive = Clock::now();
        run_chunk(context, *chunk, snapshot.use_gpu, snapshot.idle_only);
        backoff = timings.backoff_first_seconds;
        continue;
      }
    }

    set_status(shared, "waiting", "Waiting for work");
    wait_while_working(shared, backoff);
    // With the defaults, 8 doubles to 16 and is cut to 10.
    backoff = std::min(backoff * 2, timings.backoff_max_seconds);
  }
  settle_final_status(shared);
}

}  // namespace corvane
