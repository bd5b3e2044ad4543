#pragma once
// An ordinary child process outside the sandbox: the Blender version probe and
// the scene collection. Standard input is empty; standard output and standard
// error are captured separately.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

struct ChildProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Empty: the program's own working folder.
  std::filesystem::path working_folder;
  // Added to (or replacing in) the program's own environment.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // No value: wait as long as the child runs. When the limit passes, the child
  // and everything it started are killed and `timed_out` is set.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ChildProcessOutput {
  std::string standard_output;
  std::string standard_error;
  // No value when the child was ended by a signal (or by the time limit).
  std::optional<int> exit_code;
  bool timed_out = false;
};

// Runs the child to its end (or its time limit). Fails only when it cannot be
// started, with the system's error text alone.
Result<ChildProcessOutput> run_child_process(const ChildProcessOptions& options);

}  // namespace corvane
