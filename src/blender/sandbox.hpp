#pragma once
// Everything a sandboxed Blender run needs: the sandbox identity, its folders,
// the child environment and the folder grants.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/result.hpp"
#include "platform/sandbox_process.hpp"

namespace corvane {

struct Shared;

inline constexpr const char* kSandboxName = "Corvane.Worker";

struct Sandbox {
  std::filesystem::path scripts;  // data folder "scripts"
  std::filesystem::path work;     // sandbox/work, parent of the chunk folders
  std::filesystem::path temp;     // the child's temp folder and working folder
  EnvironmentList env;            // the child's whole environment
};

// The sandbox identity, once the sandbox is known to run here; "sandbox: {}".
Result<AppContainer> ensure_app_container();

// Creates the sandbox folders, empties the work folder and builds the child
// environment. Fails with "can't create {}: {}".
Result<Sandbox> prepare_sandbox();

// Lets `container` into `folder` for its runs: kAccessAll read-write,
// kAccessReadExecute read-only. The first grant of a folder and mask is also
// recorded in the `granted` setting ("{path}|{mask}") and saved.
Status grant_folder_access(Shared& shared, AppContainer& container,
                           const std::filesystem::path& folder, std::uint32_t mask);

// The memo key of a grant: "{path}|{mask in decimal}".
std::string grant_key(const std::filesystem::path& folder, std::uint32_t mask);

// The removal mode's sandbox step; never reports anything.
void remove_sandbox_profile();

}  // namespace corvane
