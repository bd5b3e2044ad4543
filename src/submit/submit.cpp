/*
 * Takes one chosen scene through collection, upload and job creation on a thread of its own.
 * submit_start claims the submitting flag, clears the state and the old decision, and starts
 * run_submission_thread, which empties staging, calls run_submission and stores its outcome as the
 * final stage. A ZIP goes straight to the upload; a scene is first collected with Blender into
 * staging/project, has its names checked and waits for the user's answer if files are missing. The
 * stage lives in Submitter::state under state_mutex, the answer under decision_mutex.
 */
#include "submit/submit.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "blender/blender.hpp"
#include "foundation/caught.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "shared/api_client.hpp"
#include "shared/scripts.hpp"
#include "submit/collect.hpp"
#include "submit/dedup_upload.hpp"
#include "submit/project_names.hpp"
#include "submit/project_zip.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// An answer is noticed up to about 200 ms late: the decision is a plain field with nothing to wait
// on, so the thread sleeps between looks.
constexpr auto kDecisionPoll = std::chrono::milliseconds(200);
constexpr std::size_t kUnforeseenTextChars = 300;
constexpr std::size_t kQuotedNameChars = 200;

// Judged by the last dot, ignoring ASCII case: "scene.ZIP" is a ZIP, "a.zip.bak" is not, and
// neither is a file named just ".zip", whose only dot comes first.
bool has_zip_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 'z' && lower(extension[1]) == 'i' && lower(extension[2]) == 'p';
}

// Blender names the collected scene; it must stay one file inside `project`.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Linux allows names that the workers refuse (they must also unpack on
// Windows); such a project would upload and then fail on every worker. Alone,
// the scene goes up as content that workers store under its hash, so its name
// travels only inside a project.
std::optional<std::string> unusable_file(const fs::path& project, const Collected& collected) {
  // A returned text is the reason for a refusal, and a folder that can't be listed gives one too.
  if (collected.copied.empty()) return std::nullopt;
  std::vector<ProjectFile> files;
  if (auto listed = list_project_files(project, project, files); !listed) return listed.error();
  return unusable_project_name(project, files, collected.main);
}

void ask_about_missing(Submitter& submitter, const std::vector<std::string>& missing) {
  std::lock_guard lock(submitter.state_mutex);
  submitter.state.state = "missing";
  submitter.state.text =
      "These files are used by the scene but aren't on this PC either, so they would render bright "
      "purple:";
  submitter.state.missing = missing;
}

SubmissionOutcome finish(const ApiClient& client, const Request& request,
                         Result<nlohmann::json> uploaded) {
  if (!uploaded) return Error{uploaded.error()};
  auto created = create_job(client, request, *uploaded);
  if (!created) return Error{created.error()};
  return std::move(*created);
}

// Three ways up, in this order: a scene with nothing beside it as one .blend, a project file by
// file, and one ZIP only when upload_project_files reports not_supported. A failed upload doesn't
// fall back to the ZIP; it ends the submission.
Result<nlohmann::json> upload_collected(Submitter& submitter, const ApiClient& client,
                                        const Collected& collected, const fs::path& staging) {
  const fs::path project = staging / "project";
  if (collected.copied.empty()) return upload_blob(submitter, client, project / collected.main, kBlobKindBlend);
  auto sent = upload_project_files(submitter, client, project);
  switch (sent.outcome) {
    case ProjectUpload::Outcome::answered:
      return std::move(sent.answer);
    case ProjectUpload::Outcome::failed:
      return fail(std::move(sent.error));
    case ProjectUpload::Outcome::not_supported:
      break;
  }
  set_submit_status(submitter, "collecting",
                    "Zipping the scene with " + std::to_string(collected.copied.size()) + " files it uses…");
  // Lies beside the project folder, not in it, so the archive can't be packed into itself.
  const fs::path archive = staging / "project.zip";
  auto zipped = zip_project(project, archive);
  if (!zipped) return fail(zipped.error());
  return upload_blob(submitter, client, archive, kBlobKindZip);
}

}  // namespace

// Has no time limit: until an answer arrives, the thread stays here and the submission slot stays
// taken. The decision isn't cleared on reading; submit_start does that for the next submission.
bool wait_for_decision(Submitter& submitter) {
  for (;;) {
    std::optional<bool> decision;
    {
      std::lock_guard lock(submitter.decision_mutex);
      decision = submitter.decision;
    }
    if (decision) return *decision;
    std::this_thread::sleep_for(kDecisionPoll);
  }
}

SubmissionOutcome run_submission(Submitter& submitter, const Request& request, const fs::path& staging) {
  const Settings settings = load_settings();
  auto key = read_api_key(settings.server);
  if (!key) return Error{"Not logged in."};
  const ApiClient client = new_api_client(settings.server, *key);

  const fs::path scene = request.path;
  std::error_code error;
  const auto metadata = fs::status(scene, error);
  if (error || !fs::exists(metadata)) return Error{"Choose a .blend file first."};

  // A ZIP goes up as it is, skipping the collection, the name check and the missing-files
  // question.
  if (has_zip_extension(scene)) return finish(client, request, upload_blob(submitter, client, scene, kBlobKindZip));

  set_submit_status_text(submitter, "collecting",
                         "Collecting everything the scene uses (textures, videos, linked files)…");
  auto blender = find_blender(settings.blender);
  if (!blender) return Error{"Blender not found: choose the Blender program on the Work tab."};
  const fs::path scripts = data_dir() / "scripts";
  auto written = write_scripts(scripts);
  if (!written) return Error{written.error()};
  const fs::path project = staging / "project";
  fs::create_directories(project, error);
  if (error) return Error{error.message()};

  CollectionRun run;
  run.blender = *blender;
  run.scene = scene;
  run.script = scripts / "collect_task.py";
  run.out_dir = project;
  auto collected = run_collection(run);
  if (!collected) return Error{collected.error()};
  // The name is joined to the project folder for the upload, so one like "../a.blend" would point
  // outside it.
  if (!is_plain_file_name(collected->main))
    return Error{"unexpected answer from collect_task.py: the collected scene's name is not a plain "
                 "file name: " + json_text::cut_short(collected->main, kQuotedNameChars)};
  // Comes before the question, so the user isn't asked about the missing files of a project that
  // is refused anyway.
  if (auto unusable = unusable_file(project, *collected)) return Error{std::move(*unusable)};

  if (!collected->missing.empty()) {
    ask_about_missing(submitter, collected->missing);
    if (!wait_for_decision(submitter)) return NotSubmitted{};
  }
  set_submit_status(submitter, "collecting",
                    std::to_string(collected->packed) + " files packed into the .blend, " +
                        std::to_string(collected->copied.size()) + " copied next to it.");
  return finish(client, request, upload_collected(submitter, client, *collected, staging));
}

std::filesystem::path staging_dir() { return data_dir() / "staging"; }

Status submit_start(std::shared_ptr<Submitter> submitter, Request request, std::shared_ptr<Shared> log) {
  // Of two quick clicks exactly one gets here first; the other touches nothing.
  if (submitter->submitting.exchange(true)) return fail(kAlreadySubmitting);
  {
    // A fresh SubmitState also drops the last submission's job id, progress and missing list,
    // which set_submit_status would leave in place.
    std::lock_guard lock(submitter->state_mutex);
    submitter->state = SubmitState{};
    submitter->state.state = "collecting";
  }
  {
    // Must happen before the thread starts, or an old yes or no would answer this submission's
    // question.
    std::lock_guard lock(submitter->decision_mutex);
    submitter->decision.reset();
  }
  try {
    std::thread(run_submission_thread, submitter, std::move(request), std::move(log)).detach();
  } catch (const std::system_error& error) {
    // The slot must not stay taken by a thread that never ran. The stage
    // tells the page, as for any failed submission; a rejection as well
    // would say it twice.
    set_submit_status(*submitter, "error",
                      "can't start the submission: " + json_text::lossy_utf8(error.what()));
    submitter->submitting.store(false);
  }
  return {};
}

void run_submission_thread(std::shared_ptr<Submitter> submitter, Request request, std::shared_ptr<Shared> log) {
  // Nothing that goes wrong in one submission may end the program: whatever
  // the steps did not foresee is this submission's failure.
  auto unforeseen = [&](std::string_view what) {
    const std::string text = json_text::cut_short(what, kUnforeseenTextChars);
    if (log) append_log(*log, "Submission failed: " + text);
    return SubmissionOutcome{Error{text}};
  };
  const auto staging = staging_dir();
  std::error_code ignored;
  // Clears what an interrupted run left behind. Errors are ignored here; run_submission still
  // reports a project folder it can't create.
  std::filesystem::remove_all(staging, ignored);
  SubmissionOutcome outcome = [&] {
    try {
      return run_submission(*submitter, request, staging);
    } catch (...) {
      return unforeseen(caught_text("an unknown error"));
    }
  }();
  std::filesystem::remove_all(staging, ignored);

  std::visit(
      [&](auto& result) {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, Error>) {
          set_submit_status(*submitter, "error", result.message);
        } else if constexpr (std::is_same_v<T, NotSubmitted>) {
          set_submit_status(*submitter, "idle", kDeclinedText);
        } else {
          // Stage, text and job id change under one lock, so a reader holding it can't see "done"
          // without its job id.
          std::lock_guard lock(submitter->state_mutex);
          submitter->state.state = "done";
          submitter->state.text = result.message;
          submitter->state.job_id = result.job_id;
        }
      },
      outcome);
  // Must stay last: once the flag is clear, a new submission may reset the state and fill the same
  // staging folder, which any later step here could overwrite or delete.
  submitter->submitting.store(false);
}

// A cancelled dialog, an empty path and a path that isn't valid UTF-8 all give nothing, so the
// caller can't tell them apart.
std::optional<std::string> choose_scene(Dialogs& dialogs) {
  auto chosen = dialogs.pick_file("Choose the scene to render",
                                  {FileFilter{"Blender scene", {"blend"}}, FileFilter{"Project zip", {"zip"}}});
  // A path the page could not hold as text is no usable choice.
  if (!chosen || chosen->empty() || !json_text::is_valid_utf8(chosen->string())) return std::nullopt;
  return chosen->string();
}

}  // namespace corvane
