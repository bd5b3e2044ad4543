#pragma once
// One submission from the chosen file to a queued job: submit_start (one at
// a time) and the choice of the file, choose_scene.
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "foundation/result.hpp"
#include "platform/dialogs.hpp"
#include "shared/shared.hpp"
#include "submit/create_job.hpp"
#include "submit/request.hpp"
#include "submit/submitter.hpp"

namespace corvane {

// The user declined to go on with missing files.
struct NotSubmitted {};

using SubmissionOutcome = std::variant<Submitted, NotSubmitted, Error>;

inline constexpr const char* kAlreadySubmitting = "a submission is already running";
inline constexpr const char* kDeclinedText =
    "Not submitted. Fix the paths in Blender (File > External Data > Find Missing Files), save, and "
    "try again.";

// Collection, the missing-files question, the upload and the job creation.
// Blocks its thread throughout; the staging folder is the caller's.
SubmissionOutcome run_submission(Submitter& submitter, const Request& request,
                                 const std::filesystem::path& staging);

// Waits for submit_decide's answer, never holding the lock while it waits.
bool wait_for_decision(Submitter& submitter);

// The data folder's "staging".
std::filesystem::path staging_dir();

// Claims the one submission slot, resets the state and starts the thread.
// Fails with "a submission is already running", touching nothing. A thread
// the system refuses ends the submission as the stage error, slot freed.
// `log`, when given, is the activity log that hears of failures nothing
// foresaw.
Status submit_start(std::shared_ptr<Submitter> submitter, Request request,
                    std::shared_ptr<Shared> log = nullptr);

// The body of the submission thread: staging emptied before and after, and
// the outcome stored as the stage done, idle or error. An exception from the
// steps ends as the stage error with its text (and a line in `log`).
void run_submission_thread(std::shared_ptr<Submitter> submitter, Request request,
                           std::shared_ptr<Shared> log = nullptr);

// The chosen scene or project ZIP, or nothing when the dialog is cancelled.
std::optional<std::string> choose_scene(Dialogs& dialogs);

}  // namespace corvane
