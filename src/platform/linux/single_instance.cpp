#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/settings.hpp"

namespace corvane {

InstanceLock::~InstanceLock() { ::close(fd_); }

std::filesystem::path instance_lock_path() { return data_dir() / "instance.lock"; }

Result<std::unique_ptr<InstanceLock>> try_lock_instance(const std::filesystem::path& lock_file) {
  std::error_code ignored;
  std::filesystem::create_directories(lock_file.parent_path(), ignored);
  // Close-on-exec: a Blender started by this process must not keep the lock
  // alive after the program has ended.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("can't open " + lock_file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return fail("can't lock " + lock_file.string() + ": " + std::strerror(error));
  }
  return std::make_unique<InstanceLock>(fd);
}

std::optional<std::unique_ptr<InstanceLock>> hold_data_folder(
    const std::filesystem::path& lock_file) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(lock_file.parent_path(), ignored))
    return std::unique_ptr<InstanceLock>();
  auto lock = try_lock_instance(lock_file);
  if (!lock) return std::unique_ptr<InstanceLock>();
  if (!lock.value()) return std::nullopt;
  return std::move(lock.value());
}

}  // namespace corvane
