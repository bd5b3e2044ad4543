#pragma once
// What the command tests share: a process as main builds it (a fresh data
// folder, the four shared records, the task pool) with recording doubles for
// the desktop facilities a test cannot drive, and invoking a command exactly
// as the page does: a name, a JSON object of arguments, one answer.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "support/paths.hpp"

namespace corvane::testing {

class RecordingOpener : public Opener {
 public:
  Status open_url(const std::string& address) override {
    std::lock_guard lock(mutex);
    opened.push_back(address);
    if (failure) return fail(*failure);
    return {};
  }
  Status reveal(const std::filesystem::path&) override { return {}; }

  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

class RecordingAutostart : public Autostart {
 public:
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }
  bool is_enabled() override {
    std::lock_guard lock(mutex);
    return enabled;
  }

  std::mutex mutex;
  bool enabled = false;
  std::vector<bool> requests;
  std::optional<std::string> failure;

 private:
  Status change(bool on) {
    std::lock_guard lock(mutex);
    requests.push_back(on);
    if (failure) return fail(*failure);
    enabled = on;
    return {};
  }
};

class ScriptedDialogs : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    filter_counts.push_back(filters.size());
    return choice;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    return choice;
  }

  std::mutex mutex;
  std::optional<std::filesystem::path> choice;  // nullopt: the user cancels
  std::vector<std::string> titles;
  std::vector<std::size_t> filter_counts;
};

// One invocation's outcome, and where and when it was answered.
struct Answered {
  CommandOutcome outcome;
  int replies = 0;
  bool before_dispatch_returned = false;
  std::thread::id reply_thread;
};

class CommandHarness {
 public:
  CommandHarness() {
    app.shared = new_shared(load_settings());
    app.submitter = std::make_shared<Submitter>();
    app.update = std::make_shared<UpdateStatus>();
    app.download = std::make_shared<getblender::Status>();
    app.opener = opener;
    app.dialogs = dialogs;
    app.autostart = autostart;
    app.tasks = std::make_shared<TaskPool>();
    app.run_on_main = [](std::function<void()> f) { f(); };
  }

  // Invokes and waits (generously) for the first answer.
  Answered invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    struct Record {
      std::mutex mutex;
      Answered answered;
      bool returned = false;
      std::promise<void> first;
    };
    auto record = std::make_shared<Record>();
    auto done = record->first.get_future();
    dispatch_command(app, name, args, [record](CommandOutcome outcome) {
      std::lock_guard lock(record->mutex);
      if (++record->answered.replies == 1) {
        record->answered.outcome = std::move(outcome);
        record->answered.before_dispatch_returned = !record->returned;
        record->answered.reply_thread = std::this_thread::get_id();
        record->first.set_value();
      }
    });
    {
      std::lock_guard lock(record->mutex);
      record->returned = true;
    }
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("no answer from " + name);
    std::lock_guard lock(record->mutex);
    return record->answered;
  }

  // The answer as JSON; a rejection fails the test through an exception.
  nlohmann::json answer(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    Answered answered = invoke(name, args);
    if (!answered.outcome.ok) throw std::runtime_error(name + " rejected: " + answered.outcome.text);
    return nlohmann::json::parse(answered.outcome.text);
  }

  // The rejection text; an answer fails the test through an exception.
  std::string rejection(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    Answered answered = invoke(name, args);
    if (answered.outcome.ok) throw std::runtime_error(name + " answered: " + answered.outcome.text);
    return answered.outcome.text;
  }

  nlohmann::json state() { return answer("get_state"); }

  Settings live_settings() { return settings_snapshot(*app.shared); }

  TempDir home;
  ScopedEnv home_env{"CORVANE_DESKTOP_HOME", home.path().c_str()};
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingAutostart> autostart = std::make_shared<RecordingAutostart>();
  AppContext app;
};

}  // namespace corvane::testing
