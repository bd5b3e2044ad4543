/*
 * Prepares what a sandboxed Blender run needs: an identity, a folder layout, a child environment
 * and folder grants. ensure_app_container supplies the container and refuses when the sandbox
 * doesn't work here. prepare_sandbox creates the folders and environment, and grant_folder_access
 * appends to the container's grant list, so grants must be added before the run starts. The
 * settings only remember which grants were made; they don't replace adding them again.
 */
#include "blender/sandbox.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "foundation/settings.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/script_output.hpp"
#include "shared/shared.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Copied from the program's own environment when set.
constexpr const char* kPassedEnvVars[] = {"LANG", "LC_ALL", "TZ"};

std::string path_text(const fs::path& path) { return to_valid_utf8(path.string()); }

}  // namespace

Result<AppContainer> ensure_app_container() {
  if (auto works = check_sandbox_works(); !works) return fail("sandbox: " + works.error());
  AppContainer container;
  container.name = kSandboxName;
  return container;
}

Result<Sandbox> prepare_sandbox() {
  // Absolute paths: the run starts in another working folder, and the paths
  // inside the sandbox are the same as outside.
  std::error_code absolute_error;
  const fs::path data = fs::absolute(data_dir(), absolute_error).lexically_normal();
  if (absolute_error)
    return fail("can't create " + data_dir().string() + ": " + absolute_error.message());
  const fs::path sandbox = fs::absolute(sandbox_dir(), absolute_error).lexically_normal();
  const fs::path cache = fs::absolute(cache_dir(), absolute_error).lexically_normal();
  const fs::path home = sandbox / "home";
  Sandbox result;
  result.scripts = data / "scripts";
  result.work = sandbox / "work";
  result.temp = home / "Local" / "Packages" / kSandboxName / "AC" / "Temp";
  const fs::path roaming = home / "Roaming";
  // Not in the list of folders to create below, because it comes into being as a parent of the
  // temp folder.
  const fs::path local = home / "Local";
  const fs::path optix = sandbox / "gpucache" / "optix";
  const fs::path cuda = sandbox / "gpucache" / "cuda";

  // Missing parents are created too, and folders that already exist are no error, so repeated runs
  // pass.
  for (const fs::path& folder :
       {result.scripts, cache, result.work, result.temp, roaming, optix, cuda}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail("can't create " + folder.string() + ": " + error.message());
  }

  // Folders left by an earlier run go; stray files directly inside stay.
  std::error_code error;
  for (fs::directory_iterator it(result.work, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    // is_directory follows links, hence the second test: a link to a folder is left alone. A
    // folder that can't be removed doesn't stop the preparation.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
  }

  for (const char* name : kPassedEnvVars) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string text(value);
    // A value that is not valid UTF-8 is left out instead of being passed on altered.
    if (to_valid_utf8(text) == text) result.env.emplace_back(name, text);
  }
  const std::string temp = path_text(result.temp);
  result.env.emplace_back("PATH", "/usr/bin:/bin");
  result.env.emplace_back("TEMP", temp);
  result.env.emplace_back("TMP", temp);
  result.env.emplace_back("TMPDIR", temp);
  // Home, configuration and cache all point into the sandbox folder, so programs that honour these
  // variables keep their files out of the user's real home.
  result.env.emplace_back("HOME", path_text(home));
  result.env.emplace_back("XDG_CONFIG_HOME", path_text(roaming));
  result.env.emplace_back("XDG_CACHE_HOME", path_text(local));
  result.env.emplace_back("OPTIX_CACHE_PATH", path_text(optix));
  result.env.emplace_back("CUDA_CACHE_PATH", path_text(cuda));
  return result;
}

// The mask is part of the key, so the same folder granted with another mask is a separate record:
// "/a" with mask 3 gives "/a|3".
std::string grant_key(const fs::path& folder, std::uint32_t mask) {
  return path_text(folder) + "|" + std::to_string(mask);
}

Status grant_folder_access(Shared& shared, AppContainer& container, const fs::path& folder,
                           std::uint32_t mask) {
  // A bind lasts one run, so it is added every time; the memo only records
  // the first grant of each folder and mask.
  std::error_code error;
  // Follows links, so a link to a folder is accepted while a missing path or a plain file fails.
  const auto status = fs::status(folder, error);
  if (error || !fs::is_directory(status)) {
    const std::string reason = error ? error.message() : "not a folder";
    return fail("Can't prepare the sandbox: can't read permissions of " + folder.string() + ": " +
                reason);
  }
  container.grants.push_back({folder, mask});

  const std::string key = grant_key(folder, mask);
  const Settings current = settings_snapshot(shared);
  if (std::find(current.granted.begin(), current.granted.end(), key) != current.granted.end())
    return {};
  // Held until the save is done, so that the list can't change while it is being written out.
  std::lock_guard lock(shared.settings_mutex);
  shared.settings.granted.push_back(key);
  save_settings(shared.settings);
  return {};
}

void remove_sandbox_profile() {
  // bubblewrap keeps no profile: every run builds its sandbox afresh.
}

}  // namespace corvane
