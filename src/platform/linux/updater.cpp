// The Linux steps of the self-updater: the new program is written beside the
// running one and renamed over it in one step, then exec'd in place of this
// process with the same arguments.
#include "platform/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "app/app_context.hpp"
#include "app/updates.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error) { return std::strerror(error); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Status replace_program_file(const fs::path& program, std::string_view package) {
  struct stat current {};
  if (::stat(program.c_str(), &current) != 0)
    return fail("can't install the update: can't read " + program.string() + ": " + system_text(errno));

  const fs::path folder = program.parent_path();
  std::string pattern = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  FileDescriptor fd(::mkstemp(pattern.data()));
  if (fd.get() < 0) {
    return fail("can't install the update: the folder " + folder.string() + " can't be written (" +
                system_text(errno) + "); install the new version the way this copy was installed");
  }
  const fs::path temporary = pattern;
  auto give_up = [&](const std::string& why) -> Status {
    ::unlink(temporary.c_str());
    return fail("can't install the update: " + why);
  };

  if (Status written = write_all(fd.get(), package); !written) return give_up(written.error());
  if (::fchmod(fd.get(), current.st_mode & 07777) != 0) return give_up(system_text(errno));
  if (::fsync(fd.get()) != 0) return give_up(system_text(errno));
  if (fd.close() != 0) return give_up(system_text(errno));
  if (::rename(temporary.c_str(), program.c_str()) != 0) return give_up(system_text(errno));

  // Make the rename itself durable; a failure here changes nothing for the caller.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
  return {};
}

Status exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fail("can't start the new version: " + system_text(errno));
}

UpdaterConfig platform_updater_config() {
  UpdaterConfig config;
  config.public_key = kUpdatePublicKey;
  config.current_version = CORVANE_VERSION;
#if defined(__x86_64__)
  config.platform = "linux-x86_64";
#elif defined(__aarch64__)
  config.platform = "linux-aarch64";
#else
  config.platform = "linux-unknown";
#endif
  std::error_code ec;
  config.program = fs::read_symlink("/proc/self/exe", ec);

  // /proc/self/cmdline: the arguments, each ended by a NUL; the first is argv[0].
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    config.arguments.push_back(all.substr(start + 1, end - start - 1));
    start = end;
  }

  config.replace_program = replace_program_file;
  config.start_program = exec_program;
  return config;
}

void start_update_loop(const std::shared_ptr<DesktopApp>&, AppContext& context) {
  // Its own thread rather than a task thread: the loop spends hours asleep
  // and must not take a thread from the page's commands meanwhile.
  try {
    std::thread(update_loop, context.shared, context.submitter, context.update,
                default_update_hooks(platform_updater_config()))
        .detach();
  } catch (const std::system_error& e) {
    append_log(*context.shared, std::string("Couldn't start the app-update task: ") + e.what());
  }
}

}  // namespace corvane
