#pragma once
// The lease loop: asks the pool for work until the worker is paused.
#include "worker/work_context.hpp"

namespace corvane {

// Runs while `running` is set; holds back while an update waits, waits for
// the user to leave in idle-only mode, backs off while the pool is empty and
// hands every chunk to run_chunk. Sets the final status when it ends.
void lease_loop(WorkContext& context);

}  // namespace corvane
