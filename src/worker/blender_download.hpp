#pragma once
// The Blender download as the page and the worker start it: one thread at a
// time, reporting through getblender::Status and the activity log. It lives
// with the worker because the form that start_working uses starts the worker
// once Blender is in place.
#include <memory>

#include "blender/getblender_status.hpp"
#include "shared/shared.hpp"

namespace corvane::getblender {

// Starts a download thread unless one runs (then nothing happens and false is
// returned): sets "Starting the Blender download…" and busy first. With
// `then_work` the thread starts the worker after a success while the
// `working` setting is still set. A thread the system refuses ends like a
// failed download (its text and log line, busy cleared) and gives false.
bool start_blender_download(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared,
                            bool then_work);

// Thread bodies (started by start_blender_download).
void download_thread(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared);
void download_then_work_thread(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared);

}  // namespace corvane::getblender
