#pragma once
// The command-line modes, decided before any window exists: removing the
// sandbox (optionally with the stored key and the whole data folder), the
// sandbox self-test, or the normal start.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class StartupMode { normal, remove_sandbox, sandbox_selftest };

// Whether one argument equals the option exactly (the program's own path
// counts as an argument too).
bool has_option(const std::vector<std::string>& arguments, std::string_view option);
StartupMode select_startup_mode(const std::vector<std::string>& arguments);

// What the modes call; main wires in the real operations, tests their own.
struct StartupActions {
  std::function<void()> remove_sandbox_profile;
  std::function<void(std::string_view server)> delete_api_key;
  std::function<int()> run_sandbox_selftest;
  std::function<int()> run_desktop_app;
};

// Deletes the sandbox profile and, with --delete-data, the stored key of the
// saved server and the data folder. Prints nothing and ignores every failure.
void run_removal_mode(const std::vector<std::string>& arguments, const StartupActions& actions);

// Runs the mode the arguments select; the process's exit code.
int run_startup(const std::vector<std::string>& arguments, const StartupActions& actions);

std::vector<std::string> arguments_of(int argc, char** argv);

}  // namespace corvane
