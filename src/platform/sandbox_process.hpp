#pragma once
// Blender inside the sandbox. On Linux the sandbox is bubblewrap: no network,
// none of the user's files, only the folders granted for the run, its own
// environment, below-normal priority, and everything it started dies with it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

// Access masks of a folder grant.
inline constexpr std::uint32_t kAccessAll = 0x10000000;          // read and write
inline constexpr std::uint32_t kAccessReadExecute = 0xA0000000;  // read only

struct FolderGrant {
  std::filesystem::path folder;
  std::uint32_t mask = kAccessReadExecute;
};

// The sandbox identity every run starts with: its name and the folders granted
// to it (bound into each run at the same path as outside).
struct AppContainer {
  std::string name;
  std::vector<FolderGrant> grants;
  // Also let the run reach the GPU devices (the `use_gpu` setting).
  bool gpu = false;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Checks that the sandbox can run on this machine; the reason when not.
Status check_sandbox_works();

// Owns a started run. Destroying or closing it ends the run (and everything it
// started) when it still goes. Move-only. The thread that starts a run must
// outlive it: the run is tied to that thread's life.
class SandboxedProcess {
 public:
  SandboxedProcess() = default;
  explicit SandboxedProcess(int pid) : pid_(pid) {}
  SandboxedProcess(SandboxedProcess&& other) noexcept;
  SandboxedProcess& operator=(SandboxedProcess&& other) noexcept;
  SandboxedProcess(const SandboxedProcess&) = delete;
  SandboxedProcess& operator=(const SandboxedProcess&) = delete;
  ~SandboxedProcess();

  // The process id of the run; -1 once closed.
  int pid() const { return pid_; }

 private:
  friend std::optional<std::uint32_t> wait_for_exit(SandboxedProcess&, std::uint32_t);
  friend void terminate_job(SandboxedProcess&);
  friend void close_sandboxed_process(SandboxedProcess&);

  int pid_ = -1;
  bool reaped_ = false;
  bool terminated_ = false;
  std::uint32_t exit_code_ = 0;
};

// Starts `exe` with `arguments` in the sandbox: working folder `work_dir`, the
// whole environment `environment`, standard output and standard error into
// `log` (created or emptied first). Fails with "can't create {}: {}" (nothing
// started) or "sandbox: {}: {}" (the step, the reason).
Result<SandboxedProcess> start_sandboxed_blender(const AppContainer& container,
                                                 const std::filesystem::path& exe,
                                                 const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& work_dir,
                                                 const EnvironmentList& environment,
                                                 const std::filesystem::path& log);

// The exit code when the run ended within the time-out; nothing otherwise.
// Asking again after the end gives the same code.
std::optional<std::uint32_t> wait_for_exit(SandboxedProcess& process, std::uint32_t timeout_ms);

// Ends the run and everything in it; its exit code reads 1.
void terminate_job(SandboxedProcess& process);

// Ends the run when it still goes and releases it.
void close_sandboxed_process(SandboxedProcess& process);

}  // namespace corvane
