#pragma once
// Starting and pausing the worker, and the one worker thread's loop.
//
// The idle clock: the worker needs to know how long the user has left mouse
// and keyboard alone. It is handed in by start_working (the dispatcher and the
// set-up hook pass AppContext::idle) and kept for the process, so that
// spawn_worker(shared) from the Blender download thread uses the same clock.
// Without a clock the user always counts as away.
#include <memory>
#include <string>

#include "platform/idle.hpp"
#include "shared/api_client.hpp"
#include "shared/shared.hpp"
#include "worker/timings.hpp"

namespace corvane {

namespace getblender {
struct Status;
}

// What a pass of the work loop needs besides Shared; tests build their own.
struct WorkerConfig {
  std::shared_ptr<IdleClock> idle;  // nullptr: the user counts as away
  WorkTimings timings;
};

// Saves working = true, then starts the worker thread, or the Blender download
// (which starts the worker when done) when no Blender is found. Main thread.
// A non-null idle clock becomes the worker's clock from now on.
void start_working(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<getblender::Status>& download,
                   const std::shared_ptr<IdleClock>& idle);

// Saves working = false and clears running; returns running's old value.
bool pause_working(Shared& shared);

// Sets running and starts the worker thread unless one exists. Uses the
// configuration last given to set_worker_config (or start_working's clock).
// A thread the system refuses clears running again and shows the error.
void spawn_worker(const std::shared_ptr<Shared>& shared);
// The same with an explicit configuration (tests).
void spawn_worker(const std::shared_ptr<Shared>& shared, WorkerConfig config);

// The process-wide configuration that spawn_worker(shared) uses.
void set_worker_config(WorkerConfig config);
WorkerConfig worker_config();

// The worker thread's body: passes until running stays clear; releases
// loop_alive when it ends. The caller has claimed loop_alive. An exception
// out of a pass is a retried outcome with its text; none leaves the thread.
void work_loop(std::shared_ptr<Shared> shared, WorkerConfig config);

// A failed pool request as an outcome: 401 and 403 are fatal, all else retried.
struct Refusal {
  bool retry = true;
  std::string text;
};
Refusal describe_refusal(const ApiError& error);

// Seconds since the last input; the largest finite double when the clock is
// missing or cannot tell, so that the user counts as away.
double idle_seconds(IdleClock* clock);

}  // namespace corvane
