#include "worker/blender_download.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "blender/getblender.hpp"
#include "foundation/caught.hpp"
#include "foundation/json_text.hpp"
#include "foundation/result.hpp"
#include "worker/worker.hpp"

namespace corvane::getblender {
namespace fs = std::filesystem;

namespace {

// Frees the download slot; the status then shows nothing after a success and
// why otherwise.
void end_download(Status& status, const Result<fs::path>& result) {
  std::lock_guard lock(status.mutex);
  status.text = result ? std::string() : "Couldn't get Blender: " + result.error();
  status.busy = false;
}

void log_failed_download(Shared& shared, const std::string& reason) {
  append_log(shared, "Couldn't download Blender: " + reason);
}

}  // namespace

bool start_blender_download(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared,
                            bool then_work) {
  {
    std::lock_guard lock(status->mutex);
    if (status->busy) return false;
    status->text = "Starting the Blender download\u2026";
    status->busy = true;
  }
  try {
    std::thread(then_work ? download_then_work_thread : download_thread, status, shared).detach();
  } catch (const std::system_error& error) {
    // The slot must not stay taken by a thread that never ran: the next Get
    // Blender or Start tries again.
    const Result<fs::path> refused =
        fail("can't start the download: " + json_text::lossy_utf8(error.what()));
    end_download(*status, refused);
    log_failed_download(*shared, refused.error());
    return false;
  }
  return true;
}

namespace {

// The download's outcome; an exception that escapes it (none is expected)
// becomes its failure, so that the thread never ends the program.
Result<fs::path> guarded_download(Status& status) {
  try {
    return download_newest_blender(
        [&status](const std::string& text) { set_download_text(status, text); });
  } catch (...) {
    return fail(caught_text("unexpected failure"));
  }
}

Result<fs::path> run_download(Status& status) {
  auto result = guarded_download(status);
  end_download(status, result);
  return result;
}

// Runs a thread's body after its download: whatever that throws (starting
// the worker, say) goes to the activity log instead of ending the program.
template <typename Body>
void guarded(Shared& shared, Body body) {
  std::string text;
  try {
    body();
    return;
  } catch (...) {
    text = caught_text("unexpected failure");
  }
  try {
    append_log(shared, text);
  } catch (...) {  // nothing is left to tell it to
  }
}

}  // namespace

void download_thread(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared) {
  guarded(*shared, [&] {
    const auto result = run_download(*status);
    if (result)
      append_log(*shared, "Blender is ready: " + result->string() + " (used from the next Start)");
    else
      log_failed_download(*shared, result.error());
  });
}

void download_then_work_thread(std::shared_ptr<Status> status, std::shared_ptr<Shared> shared) {
  guarded(*shared, [&] {
    const auto result = run_download(*status);
    if (!result) {
      log_failed_download(*shared, result.error());
      return;
    }
    append_log(*shared, "Blender is ready: " + result->string());
    // The user may have paused while the download ran.
    if (settings_snapshot(*shared).working) spawn_worker(shared);
  });
}

}  // namespace corvane::getblender
