/*
 * Picks one of three modes from the arguments and runs it through the callbacks in StartupActions,
 * whose result becomes the exit code in a normal start. The two sandbox modes first ask for a hold
 * on the data folder and give up with code 1 when it is refused; the normal start skips that step.
 * An unset callback is passed over.
 */
#include "app/startup_modes.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "foundation/settings.hpp"

namespace corvane {

bool has_option(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

StartupMode select_startup_mode(const std::vector<std::string>& arguments) {
  // Tested first, so removal wins when both sandbox options are given.
  if (has_option(arguments, "--remove-sandbox")) return StartupMode::remove_sandbox;
  if (has_option(arguments, "--sandbox-selftest")) return StartupMode::sandbox_selftest;
  return StartupMode::normal;
}

void run_removal_mode(const std::vector<std::string>& arguments, const StartupActions& actions) {
  if (actions.remove_sandbox_profile) actions.remove_sandbox_profile();
  if (!has_option(arguments, "--delete-data")) return;
  // Read before the folder is deleted, because the saved server picks the key to delete.
  const Settings settings = load_settings();
  if (actions.delete_api_key) actions.delete_api_key(settings.server);
  std::error_code ignored;
  std::filesystem::remove_all(data_dir(), ignored);
}

std::string running_instance_text(const std::filesystem::path& data_folder) {
  return "Corvane is running with this data folder (" + data_folder.string() +
         "): quit it first, then try again.";
}

int run_startup(const std::vector<std::string>& arguments, const StartupActions& actions) {
  const StartupMode mode = select_startup_mode(arguments);
  // Declared at function scope so that the hold lasts until the mode has returned. The outer
  // optional alone tells a refusal: an engaged optional counts as held, even around a null
  // pointer.
  std::optional<std::unique_ptr<InstanceLock>> hold;
  if (mode != StartupMode::normal && actions.hold_data_folder) {
    hold = actions.hold_data_folder();
    if (!hold) {
      std::fprintf(stderr, "%s\n", running_instance_text(data_dir()).c_str());
      return 1;
    }
  }
  switch (mode) {
    case StartupMode::remove_sandbox:
      run_removal_mode(arguments, actions);
      return 0;
    case StartupMode::sandbox_selftest:
      if (actions.run_sandbox_selftest) actions.run_sandbox_selftest();
      return 0;
    case StartupMode::normal:
      break;
  }
  return actions.run_desktop_app ? actions.run_desktop_app() : 0;
}

std::vector<std::string> arguments_of(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace corvane
