/*
 * Polls the user's jobs and announces those that end. watch_finished_jobs never returns: it
 * sleeps, then calls pass, which keeps exceptions from ending the loop and lets look do the work.
 * look compares each job's status with the one it remembered earlier and notifies when an active
 * job has become done or failed. The remembered statuses live in the watch object, local to that
 * loop.
 */
#include "submit/job_watch.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "foundation/caught.hpp"
#include "submit/jobs.hpp"

namespace corvane {
namespace {

std::optional<std::int64_t> job_id(const nlohmann::json& job) {
  auto id = job.find("id");
  if (id == job.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for it too; a value above the
  // signed range would then wrap.
  if (id->is_number_unsigned()) {
    const auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id->is_number_integer()) return id->get<std::int64_t>();
  return std::nullopt;
}

bool was_active(const std::string& status) { return status == "queued" || status == "running"; }
bool has_ended(const std::string& status) { return status == "done" || status == "failed"; }

}  // namespace

FinishedJobsWatch::FinishedJobsWatch(std::shared_ptr<Notifier> notifier, std::shared_ptr<Shared> shared)
    : notifier_(std::move(notifier)), shared_(std::move(shared)) {}

void FinishedJobsWatch::pass() {
  // The thread repeats passes for ever; an error nothing foresaw must not end
  // it (and the program with it). What the pass left undone, the next picks up.
  try {
    look();
  } catch (...) {
    append_log(*shared_, "Checking your jobs failed: " + unexpected_error_text());
  }
}

void FinishedJobsWatch::look() {
  const Settings settings = settings_snapshot(*shared_);
  std::string account = settings.server + "|" + settings.name;
  // The remembered statuses belong to one server and name; after a change of account, old entries
  // could make another account's job look newly finished.
  if (account != account_key_) {
    statuses_.clear();
    account_key_ = std::move(account);
  }

  auto jobs = fetch_my_jobs();
  // A failed fetch keeps the statuses, so an ending missed now can still be noticed later.
  if (!jobs) return;

  for (const auto& job : jobs.value()) {
    if (!job.is_object()) continue;
    const auto id = job_id(job);
    auto status_field = job.find("status");
    if (!id || status_field == job.end() || !status_field->is_string()) continue;
    const std::string& status = status_field->get_ref<const std::string&>();

    auto [entry, first_sight] = statuses_.try_emplace(*id, status);
    // A job first seen already ended is only recorded, so starting the program doesn't announce
    // old results.
    if (first_sight) continue;
    // The new status is stored before any test, so a change is judged once, and an ending seen
    // while notify is off isn't announced later. For queued, running, done, the second sighting
    // stays silent and the third is announced.
    const std::string before = std::exchange(entry->second, status);
    if (!was_active(before) || !has_ended(status) || !settings.notify) continue;

    auto name_field = job.find("name");
    const std::string name =
        name_field != job.end() && name_field->is_string() ? name_field->get<std::string>() : std::string();
    const std::string number = std::to_string(*id);
    const bool done = status == "done";
    const std::string title = (done ? "Render done: " : "Render failed: ") + name;
    const std::string body = done ? "Job #" + number + " is finished. Open My jobs to download it."
                                  : "Job #" + number + " failed. Open My jobs to see why.";
    append_log(*shared_, title + ". " + body);
    if (Status shown = notifier_->notify(title, body); !shown)
      append_log(*shared_, "Couldn't show a desktop notification: " + shown.error());
  }
}

void watch_finished_jobs(std::shared_ptr<Notifier> notifier, std::shared_ptr<Shared> shared) {
  FinishedJobsWatch watch(std::move(notifier), std::move(shared));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(kJobWatchSeconds));
    watch.pass();
  }
}

}  // namespace corvane
