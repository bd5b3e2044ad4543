#pragma once
// The page drives the core only through named commands. The shell hands each
// invocation (name, JSON object of arguments, a reply) to dispatch_command on
// the main thread. Synchronous commands run at once and answer before it
// returns; asynchronous ones are moved whole into a task on the async runtime
// and answer from that task's thread (the shell marshals the answer back to
// the main thread itself).
//
// Adding a command is one line in src/app/command_table.cpp:
//   make_command("job_detail", CommandRuns::task, &job_detail, I64{"id"}),
// with a body `CommandOutcome job_detail(AppContext&, std::int64_t id)`. The
// arguments are taken in the order listed; the first one that cannot be
// taken refuses the invocation with a text naming the command and the key,
// and the body does not run.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/command_args.hpp"

namespace corvane {

// What one invocation delivers to the page: an answer, as JSON text, or a
// rejection text that the page shows unchanged.
struct CommandOutcome {
  bool ok = true;
  std::string text;  // ok: JSON text of the answer; otherwise the rejection
};

// The value as compact JSON (object keys in byte order).
CommandOutcome answer(const nlohmann::json& value);
CommandOutcome answer_null();
// An answer that is already JSON text, passed on byte for byte.
CommandOutcome answer_json_text(std::string json_text);
CommandOutcome reject(std::string text);

// Called exactly once per invocation.
using CommandReply = std::function<void(CommandOutcome)>;

// True when `name` is one of the commands; false otherwise, after `reply` has
// been given the unknown-command rejection. `app` must outlive the tasks it
// starts (AppContext destroys its task pool first, which finishes them).
bool dispatch_command(AppContext& app, std::string_view name, const nlohmann::json& args,
                      CommandReply reply);

// The rejection for a name that is no command.
std::string unknown_command_text(std::string_view name);

enum class CommandRuns { main_thread, task };

struct CommandEntry {
  std::string_view name;
  CommandRuns runs;
  // Takes the arguments, then runs the body.
  std::function<CommandOutcome(AppContext&, const nlohmann::json& args)> run;
};

// The one table of all commands (command_table.cpp).
const std::vector<CommandEntry>& command_table();

// An entry whose arguments are taken by the given readers (Text, Flag, U32,
// I64, Object of command_args.hpp), left to right, and handed to `body`.
template <typename... Params, typename... Readers>
CommandEntry make_command(std::string_view name, CommandRuns runs,
                          CommandOutcome (*body)(AppContext&, Params...), Readers... readers) {
  static_assert(sizeof...(Params) == sizeof...(Readers), "one reader per body parameter");
  return CommandEntry{
      name, runs, [name, body, readers...](AppContext& app, const nlohmann::json& args) {
        std::string refusal;
        auto taken = take_arguments(name, args, refusal, readers...);
        if (!taken) return reject(std::move(refusal));
        return std::apply([&](auto&&... values) { return body(app, std::move(values)...); },
                          std::move(*taken));
      }};
}

// Bodies that live with the dispatcher; all run on the main thread.
CommandOutcome start_command(AppContext& app);
CommandOutcome pause_command(AppContext& app);
CommandOutcome logout_command(AppContext& app);
CommandOutcome get_blender_command(AppContext& app);
CommandOutcome open_site_command(AppContext& app, std::string page);
CommandOutcome save_options_command(AppContext& app, bool use_gpu, bool idle_only,
                                    std::uint32_t idle_minutes, bool notify);
CommandOutcome submit_decide_command(AppContext& app, bool go);
CommandOutcome set_autostart_command(AppContext& app, bool enabled);
CommandOutcome use_found_blender_command(AppContext& app);

// The address open_site opens: the saved server exactly as stored, "/", and
// the page without its leading slashes.
std::string site_address(std::string_view server, std::string_view page);

}  // namespace corvane
