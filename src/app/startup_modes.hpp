#pragma once
// The command-line modes, decided before any window exists: removing the
// sandbox (optionally with the stored key and the whole data folder), the
// sandbox self-test, or the normal start.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.hpp"

namespace corvane {

enum class StartupMode { normal, remove_sandbox, sandbox_selftest };

// Whether one argument equals the option exactly (the program's own path
// counts as an argument too).
bool has_option(const std::vector<std::string>& arguments, std::string_view option);
StartupMode select_startup_mode(const std::vector<std::string>& arguments);

// What the modes call; main wires in the real operations, tests their own.
struct StartupActions {
  // Keeps the data folder from a running instance while a mode works on it:
  // nullopt while one holds it, else a hold kept until the mode is done.
  std::function<std::optional<std::unique_ptr<InstanceLock>>()> hold_data_folder;
  std::function<void()> remove_sandbox_profile;
  std::function<void(std::string_view server)> delete_api_key;
  std::function<int()> run_sandbox_selftest;
  std::function<int()> run_desktop_app;
};

// Deletes the sandbox profile and, with --delete-data, the stored key of the
// saved server and the data folder. Prints nothing and ignores every failure.
void run_removal_mode(const std::vector<std::string>& arguments, const StartupActions& actions);

// What a mode says, with a failing exit code, when the program runs on the
// data folder: deleting the folder or preparing the sandbox under it would
// undo or spoil the program's work.
std::string running_instance_text(const std::filesystem::path& data_folder);

// Runs the mode the arguments select; the process's exit code.
int run_startup(const std::vector<std::string>& arguments, const StartupActions& actions);

std::vector<std::string> arguments_of(int argc, char** argv);

}  // namespace corvane
