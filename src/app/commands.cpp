#include "app/commands.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "platform/credentials.hpp"
#include "worker/blender_download.hpp"
#include "worker/worker.hpp"

namespace corvane {

CommandOutcome answer(const nlohmann::json& value) { return {true, json_text::compact(value)}; }

CommandOutcome answer_null() { return {true, "null"}; }

CommandOutcome answer_json_text(std::string json_text) { return {true, std::move(json_text)}; }

CommandOutcome reject(std::string text) { return {false, std::move(text)}; }

std::string unknown_command_text(std::string_view name) {
  return "There is no command \"" + std::string(name) + "\".";
}

namespace {

// The shortest command names have 5 bytes, use_found_blender has 17.
constexpr std::size_t kShortestName = 5;
constexpr std::size_t kLongestName = 17;

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const auto& entry : command_table())
    if (entry.name == name) return &entry;
  return nullptr;
}

// Hands exactly one outcome to the shell's reply. Should an invocation be
// dropped without one (its task never ran), the last copy rejects it, so the
// page's promise never hangs.
class Responder {
 public:
  Responder(std::string_view command, CommandReply reply)
      : state_(std::make_shared<State>(std::string(command), std::move(reply))) {}

  void operator()(CommandOutcome outcome) const { state_->deliver(std::move(outcome)); }

 private:
  struct State {
    State(std::string command_name, CommandReply reply_fn)
        : command(std::move(command_name)), reply(std::move(reply_fn)) {}
    ~State() { deliver(reject("The command \"" + command + "\" ended without an answer.")); }

    void deliver(CommandOutcome outcome) {
      if (answered.exchange(true)) return;
      try {
        if (reply) reply(std::move(outcome));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: the answer to %s was lost: %s\n", command.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "corvane: the answer to %s was lost\n", command.c_str());
      }
    }

    std::string command;
    CommandReply reply;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

CommandOutcome run_entry(const CommandEntry& entry, AppContext& app, const nlohmann::json& args) {
  try {
    return entry.run(app, args);
  } catch (const std::exception& e) {
    return reject("The command \"" + std::string(entry.name) + "\" failed: " + e.what());
  } catch (...) {
    return reject("The command \"" + std::string(entry.name) + "\" failed.");
  }
}

}  // namespace

bool dispatch_command(AppContext& app, std::string_view name, const nlohmann::json& args,
                      CommandReply reply) {
  Responder respond(name, std::move(reply));
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) {
    respond(reject(unknown_command_text(name)));
    return false;
  }
  if (entry->runs == CommandRuns::main_thread) {
    respond(run_entry(*entry, app, args));
    return true;
  }
  if (!app.tasks) {
    respond(reject("The command \"" + std::string(entry->name) +
                   "\" can't run: the async runtime is not set up."));
    return true;
  }
  // The arguments are taken inside the task, from its own copy.
  app.tasks->spawn([entry, &app, args, respond] { respond(run_entry(*entry, app, args)); });
  return true;
}

std::string site_address(std::string_view server, std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  std::string address(server);
  address += '/';
  address += page;
  return address;
}

CommandOutcome start_command(AppContext& app) {
  start_working(app.shared, app.download, app.idle);
  return answer_null();
}

CommandOutcome pause_command(AppContext& app) {
  pause_working(*app.shared);
  return answer_null();
}

CommandOutcome logout_command(AppContext& app) {
  // The worker is told to stop before its key goes away.
  app.shared->running.exchange(false);
  delete_api_key(settings_snapshot(*app.shared).server);
  std::lock_guard lock(app.shared->settings_mutex);
  app.shared->settings.email.clear();
  app.shared->settings.working = false;
  save_settings(app.shared->settings);
  return answer_null();
}

CommandOutcome get_blender_command(AppContext& app) {
  // Does nothing when a download already runs. The downloaded Blender is used
  // from the next start of the worker.
  getblender::start_blender_download(app.download, app.shared, false);
  return answer_null();
}

CommandOutcome open_site_command(AppContext& app, std::string page) {
  // Only the saved server is opened; the page adds a path, never an address.
  const std::string address = site_address(settings_snapshot(*app.shared).server, page);
  if (!app.opener) return reject("can't open " + address + ": no opener is set up");
  Status opened = app.opener->open_url(address);
  if (!opened) return reject(opened.error());
  return answer_null();
}

CommandOutcome save_options_command(AppContext& app, bool use_gpu, bool idle_only,
                                    std::uint32_t idle_minutes, bool notify) {
  std::lock_guard lock(app.shared->settings_mutex);
  Settings& settings = app.shared->settings;
  settings.use_gpu = use_gpu;
  settings.idle_only = idle_only;
  settings.notify = notify;
  settings.idle_minutes = idle_minutes == 0 ? 1 : std::min<std::uint32_t>(idle_minutes, 240);
  save_settings(settings);
  return answer_null();
}

CommandOutcome submit_decide_command(AppContext& app, bool go) {
  std::lock_guard lock(app.submitter->decision_mutex);
  app.submitter->decision = go;
  return answer_null();
}

CommandOutcome set_autostart_command(AppContext& app, bool enabled) {
  if (!app.autostart) return reject("can't change the start at log-in: it is not set up");
  Status changed = enabled ? app.autostart->enable() : app.autostart->disable();
  if (!changed) return reject(changed.error());
  return answer_null();
}

CommandOutcome use_found_blender_command(AppContext& app) {
  std::lock_guard lock(app.shared->settings_mutex);
  app.shared->settings.blender.clear();
  save_settings(app.shared->settings);
  return answer_null();
}

}  // namespace corvane
