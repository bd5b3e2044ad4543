// Start-up: the command-line modes first, then the desktop program.
#include "app/startup_modes.hpp"
#include "blender/sandbox.hpp"
#include "blender/selftest.hpp"
#include "foundation/settings.hpp"
#include "platform/app_shell.hpp"
#include "platform/credentials.hpp"
#include "platform/single_instance.hpp"

int main(int argc, char** argv) {
  corvane::start_folder();  // a relative data folder is taken from here
  corvane::StartupActions actions;
  actions.hold_data_folder = [] {
    return corvane::hold_data_folder(corvane::instance_lock_path());
  };
  actions.remove_sandbox_profile = [] { corvane::remove_sandbox_profile(); };
  actions.delete_api_key = [](std::string_view server) { corvane::delete_api_key(server); };
  actions.run_sandbox_selftest = [] { return corvane::run_sandbox_selftest(); };
  actions.run_desktop_app = [argc, argv] { return corvane::run_desktop_app(argc, argv); };
  return corvane::run_startup(corvane::arguments_of(argc, argv), actions);
}
