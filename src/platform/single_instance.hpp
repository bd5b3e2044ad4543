#pragma once
// The fallback single-instance guard for a desktop without a session bus: an
// exclusive lock on a file in the data folder, held while the process lives.
// The program takes it on every desktop, so it also tells the maintenance
// modes whether the program runs on the folder.
#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/result.hpp"

namespace corvane {

class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

// The lock, or nullptr when another process holds it. Fails when the file
// cannot be opened (its folder is created first).
Result<std::unique_ptr<InstanceLock>> try_lock_instance(const std::filesystem::path& lock_file);

// The lock file in the data folder.
std::filesystem::path instance_lock_path();

// A maintenance mode's hold on the data folder: the lock while it works, so
// that no instance starts on the folder meanwhile, or nullopt while another
// process holds it. Without the folder nothing can run on it and nothing is
// made for the lock (the hold is then empty); a lock file that can't be used
// stops the mode no more than it stops the program.
std::optional<std::unique_ptr<InstanceLock>> hold_data_folder(
    const std::filesystem::path& lock_file);

}  // namespace corvane
