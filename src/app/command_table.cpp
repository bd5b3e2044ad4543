// The one table of the page's commands. Each entry names the command, where
// it runs, its body and the readers of its JSON arguments in the order they
// are taken. Bodies live with their modules.
#include "app/accounts.hpp"
#include "app/commands.hpp"
#include "app/job_commands.hpp"
#include "app/submit_commands.hpp"
#include "app/ui_state.hpp"

namespace corvane {

const std::vector<CommandEntry>& command_table() {
  using enum CommandRuns;
  static const std::vector<CommandEntry> table = {
      make_command("get_state", main_thread, &get_state_command),
      make_command("signup", task, &signup_command, Text{"server"}, Text{"email"}, Text{"name"},
                   Text{"password"}),
      make_command("login", task, &login_command, Text{"server"}, Text{"email"}, Text{"password"}),
      make_command("account", task, &account_command),
      make_command("logout", main_thread, &logout_command),
      make_command("start", main_thread, &start_command),
      make_command("pause", main_thread, &pause_command),
      make_command("save_options", main_thread, &save_options_command, Flag{"useGpu"},
                   Flag{"idleOnly"}, U32{"idleMinutes"}, Flag{"notify"}),
      make_command("set_autostart", main_thread, &set_autostart_command, Flag{"enabled"}),
      make_command("open_site", main_thread, &open_site_command, Text{"page"}),
      make_command("get_blender", main_thread, &get_blender_command),
      make_command("choose_blender", task, &choose_blender_command),
      make_command("use_found_blender", main_thread, &use_found_blender_command),
      make_command("choose_scene", task, &choose_scene_command),
      make_command("submit_start", main_thread, &submit_start_command, Object{"request"}),
      make_command("submit_decide", main_thread, &submit_decide_command, Flag{"go"}),
      make_command("my_jobs", task, &my_jobs_command),
      make_command("job_detail", task, &job_detail_command, I64{"id"}),
      make_command("job_action", task, &job_action_command, I64{"id"}, Text{"action"}),
      make_command("job_preview", task, &job_preview_command, I64{"id"}),
      make_command("job_download", task, &job_download_command, I64{"id"}),
  };
  return table;
}

}  // namespace corvane
