// Ordinary child processes with captured output, started with posix_spawn so
// that a failed start is reported by the spawn itself.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>

// Runs one program to its end and returns what it wrote to standard output and standard error. Two
// pipes are made, the child is spawned with their write ends as its descriptors 1 and 2, and a
// poll loop drains both until they end or the time limit passes; only then is the child reaped.
// Small owning types free the pipes and spawn settings on every return path.
extern char** environ;

namespace corvane {
namespace {

// Owns one descriptor and closes it when replaced or destroyed; -1 means none. Moving empties the
// source first, so a descriptor has one owner and even a self-move keeps it open.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray write end
  // there would hold back the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The inherited environment with the extra entries taking precedence: A=1, B=2 with extra B=3, C=4
// gives A=1, B=3, C=4. The old entry is left out, since a program may read the first of two with
// the same name.
std::vector<std::string> child_environment(const ChildProcessOptions& options) {
  std::map<std::string, std::string> replaced;
  for (const auto& [name, value] : options.extra_environment) replaced[name] = value;
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (!replaced.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : options.extra_environment) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers refer to the strings themselves, so texts must outlive the result and stay
// unchanged; the null at the end is what the spawn call stops at.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildProcessOutput> run_child_process(const ChildProcessOptions& options) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err->write.get(), 2);
  if (!options.working_folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions.actions, options.working_folder.c_str());

  // Its own process group, so that a time limit ends everything it started;
  // default signal handling whatever the program set for itself.
  SpawnAttributes attributes;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  // Without its flag, each of the settings above would be ignored. Group 0 makes the child's pid
  // its group id, which the kill of -pid below relies on.
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argument_texts{options.program.string()};
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment_texts = child_environment(options);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<char*> envp = pointers(environment_texts);

  pid_t pid = -1;
  // A bare name such as "bwrap" is searched in PATH; a program with a slash is taken as a path.
  const bool search_path = options.program.string().find('/') == std::string::npos;
  const int rc = search_path ? ::posix_spawnp(&pid, argv[0], &actions.actions,
                                              &attributes.attributes, argv.data(), envp.data())
                             : ::posix_spawn(&pid, argv[0], &actions.actions,
                                             &attributes.attributes, argv.data(), envp.data());
  // The spawn functions return the error number and do not report through errno.
  if (rc != 0) return fail(std::strerror(rc));
  // The parent's write ends must go, or the reads below would not see the end of the streams.
  out->write.reset();
  err->write.reset();

  ChildProcessOutput result;
  const auto deadline = options.time_limit
                            ? std::optional(std::chrono::steady_clock::now() + *options.time_limit)
                            : std::nullopt;
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // Milliseconds are cut off, so one is added to avoid waking just before the deadline. The
      // cap splits long waits: with 90 s left, poll waits 60 s and the next round takes the rest.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as well as data: read returns what is left and then 0. A descriptor set
      // to -1 is skipped here and by poll.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of this stream
        --open_streams;
      }
    }
  }
  // This must precede the wait, which would otherwise last as long as a child that ignores the
  // limit.
  if (result.timed_out || open_streams > 0) ::kill(-pid, SIGKILL);
  const int status = wait_for_child(pid);
  // After a timeout or a death by signal, exit_code keeps its initial value.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace corvane
