#pragma once
// The fallback single-instance guard for a desktop without a session bus: an
// exclusive lock on a file in the data folder, held while the process lives.
#include <filesystem>
#include <memory>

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

}  // namespace corvane
