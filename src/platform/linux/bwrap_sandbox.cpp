// The sandbox on Linux: bubblewrap. Every run gets fresh namespaces (no
// network, its own process tree), a read-only view of the system folders
// Blender needs, the granted folders bound at their own paths, and nothing of
// the user's home. The bwrap process is the run: with its own PID namespace,
// killing it ends everything inside.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/sandbox_process.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Builds a bwrap command line, starts it as a child and follows that child until it is reaped. The
// check and the real start share the search for bwrap and the system view; the real start then
// adds the grants, the read-only remount of the root, the environment and the program, in that
// order, since bwrap carries out its options one after another. Starting hands back a
// SandboxedProcess that owns the pid. Waiting, ending and closing share its pid_, reaped_,
// terminated_ and exit_code_ without a lock, so calls on one process must not overlap.
constexpr int kNiceIncrement = 10;

// Takes the first executable bwrap in PATH order, with /usr/bin/bwrap as the last resort. Empty
// and relative entries are skipped, as they would be looked up in the current folder:
// PATH=/opt/bin::tools:/bin tries /opt/bin/bwrap, /bin/bwrap, then /usr/bin/bwrap.
std::optional<fs::path> find_bwrap() {
  std::vector<fs::path> places;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && folder.front() == '/')
        places.push_back(fs::path(std::string(folder)) / "bwrap");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  places.push_back("/usr/bin/bwrap");
  for (const auto& place : places)
    if (::access(place.c_str(), X_OK) == 0) return place;
  return std::nullopt;
}

bool is_symlink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(path, error);
}

bool exists_here(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Compares whole path components, so /usr/lib is inside /usr but /usrlocal is not; a path is
// inside itself. Only the text is compared, so links are not followed.
bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return false;
  return true;
}

fs::path absolute_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute;
}

// The system part of every run: what Blender needs to start, read-only.
void add_system_view(std::vector<std::string>& args, bool gpu) {
  // These go first: --clearenv must precede the --setenv options of the caller, and the fresh /tmp
  // must be mounted before a grant below it, or it would cover the grant.
  args.insert(args.end(), {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop",
                           "ALL", "--clearenv", "--proc", "/proc", "--dev", "/dev", "--tmpfs",
                           "/tmp", "--ro-bind", "/usr", "/usr"});
  // Debian's merged /usr: /bin, /lib and /lib64 are links into it.
  for (const char* link : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    if (is_symlink(link)) {
      std::error_code error;
      // The link keeps its target text, so a relative usr/bin still leads into the /usr bound
      // above.
      const fs::path target = fs::read_symlink(link, error);
      if (!error) args.insert(args.end(), {"--symlink", target.string(), link});
    } else if (exists_here(link)) {
      args.insert(args.end(), {"--ro-bind", link, link});
    }
  }
  for (const char* file : {"/etc/alternatives", "/etc/ld.so.cache", "/etc/fonts"})
    args.insert(args.end(), {"--ro-bind-try", file, file});
  args.insert(args.end(), {"--symlink", "/proc/self/mounts", "/etc/mtab"});
  if (!gpu) return;
  args.insert(args.end(), {"--dev-bind-try", "/dev/dri", "/dev/dri"});
  std::error_code error;
  // The device names vary, so /dev is read for those starting with "nvidia"; an error ends the
  // search and keeps what was found so far.
  for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("nvidia", 0) == 0)
      args.insert(args.end(), {"--dev-bind", it->path().string(), it->path().string()});
  }
}

// The folders bwrap must make to reach a bind inside the empty root are made
// traverse-only first, so that the run can pass through them (to its own
// folders) but never list them: a data folder in the user's home would
// otherwise show the home folder inside the sandbox.
void add_grants(std::vector<std::string>& args, const std::vector<FolderGrant>& grants) {
  // The walk down a granted path stops at these, since the system view provides them.
  static const fs::path kSystem[] = {"/usr", "/proc", "/dev", "/etc",
                                     "/bin", "/sbin", "/lib", "/lib64"};
  std::set<fs::path> made;
  std::vector<fs::path> folders;
  for (const auto& grant : grants)
    folders.push_back(absolute_path(grant.folder).lexically_normal());
  // A grant of /home/u/data/job makes /home, /home/u and /home/u/data with mode 0111; the last
  // component is left to the bind.
  for (const auto& folder : folders) {
    fs::path ancestor;
    for (auto part = folder.begin(); part != folder.end(); ++part) {
      ancestor /= *part;
      if (std::next(part) == folder.end()) break;  // the bind target itself
      if (ancestor == ancestor.root_path() || ancestor == "/tmp") continue;
      if (std::any_of(std::begin(kSystem), std::end(kSystem),
                      [&](const fs::path& system) { return inside(ancestor, system); }))
        break;
      // Grants often share ancestors, so each one is made only once.
      if (made.insert(ancestor).second)
        args.insert(args.end(), {"--perms", "0111", "--dir", ancestor.string()});
    }
  }
  // The binds follow all the --dir options: after a bind of /data, a --dir below it would act on
  // the real folder. folders[i] belongs to grants[i], and a mask other than kAccessAll gives a
  // read-only bind.
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const std::string path = folders[i].string();
    args.insert(args.end(), {grants[i].mask == kAccessAll ? "--bind" : "--ro-bind", path, path});
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::string system_error(int error) { return std::strerror(error); }

}  // namespace

// Runs /usr/bin/true in the same system view as a render, without GPU devices or grants, so a
// system that refuses the namespaces is found before any work starts. The error text is what bwrap
// wrote, trimmed at the end, or a fixed text after a timeout or silence.
Status check_sandbox_works() {
  const auto bwrap = find_bwrap();
  if (!bwrap) return fail("bubblewrap (bwrap) is not installed");
  ChildProcessOptions options;
  options.program = *bwrap;
  add_system_view(options.arguments, false);
  options.arguments.insert(options.arguments.end(), {"--remount-ro", "/", "--", "/usr/bin/true"});
  options.time_limit = std::chrono::seconds(60);
  auto run = run_child_process(options);
  if (!run) return fail("can't run " + bwrap->string() + ": " + run.error());
  if (run->exit_code == 0) return {};
  std::string reason = run->standard_error;
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  if (run->timed_out) reason = "bwrap did not finish";
  if (reason.empty()) reason = "bwrap failed";
  return fail(reason);
}

// The source is left with pid_ -1, which makes its destructor do nothing; two owners would kill
// and reap the same pid.
SandboxedProcess::SandboxedProcess(SandboxedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      terminated_(other.terminated_),
      exit_code_(other.exit_code_) {}

// The run held so far is killed and reaped before its pid is overwritten, or nobody could collect
// it any more.
SandboxedProcess& SandboxedProcess::operator=(SandboxedProcess&& other) noexcept {
  if (this != &other) {
    close_sandboxed_process(*this);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    terminated_ = other.terminated_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

SandboxedProcess::~SandboxedProcess() { close_sandboxed_process(*this); }

Result<SandboxedProcess> start_sandboxed_blender(const AppContainer& container, const fs::path& exe,
                                                 const std::vector<std::string>& arguments,
                                                 const fs::path& work_dir,
                                                 const EnvironmentList& environment,
                                                 const fs::path& log) {
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail("can't create " + log.string() + ": " + system_error(errno));
  // Closes the parent's copy on every return. The child leaves through exec or _exit, which run no
  // destructors.
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }
  } close_log{log_fd};

  const auto bwrap = find_bwrap();
  if (!bwrap) return fail("sandbox: start Blender: bubblewrap (bwrap) is not installed");

  std::vector<std::string> args{bwrap->string()};
  add_system_view(args, container.gpu);
  add_grants(args, container.grants);
  // The root becomes read-only only now, because the mount points above had to be created in it.
  args.insert(args.end(), {"--remount-ro", "/", "--chdir", absolute_path(work_dir).string()});
  for (const auto& [name, value] : environment) args.insert(args.end(), {"--setenv", name, value});
  args.push_back("--");
  args.push_back(absolute_path(exe).string());
  args.insert(args.end(), arguments.begin(), arguments.end());
  // The argument and environment arrays are built before the fork, as allocating memory in the
  // child is not async-signal-safe. They point into args and bwrap_environment, which must not
  // change until the exec.
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> bwrap_environment{"PATH=/usr/bin:/bin"};
  std::vector<char*> envp = pointers(bwrap_environment);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail("sandbox: start Blender: " + system_error(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail("sandbox: start Blender: " + system_error(error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Out of the program's terminal session: a Ctrl-C or hang-up there ends
    // the program through its Quit, which hands the chunk back before it
    // stops Blender; reaching bwrap too would end the render as a failure.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    (void)!::nice(kNiceIncrement);
    // A blocked signal mask would survive the exec, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored SIGPIPE would be inherited through exec
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1]) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1, ~0u, 0u);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. With the report's write end at 7, the calls above closed 3
    // to 6 and 8 upwards, so the error number can still be sent.
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // With the parent's write end closed, read returns 0 once the exec has closed the child's end,
  // or the error number if a step before it failed. Zero means only that bwrap started; its own
  // later failures show in the log and exit code.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Owned before the result is looked at, so that a child that failed to exec is reaped too.
  SandboxedProcess process(pid);
  if (n > 0) {
    close_sandboxed_process(process);
    return fail("sandbox: start Blender: " + system_error(child_error));
  }
  return process;
}

// Gives the exit code, or nullopt while the run goes on. The code is kept once collected, so later
// calls return it without waiting on a pid the system may have reused. A timeout of 0 only looks.
std::optional<std::uint32_t> wait_for_exit(SandboxedProcess& process, std::uint32_t timeout_ms) {
  if (process.reaped_) return process.exit_code_;
  if (process.pid_ < 0) return std::nullopt;
  const auto collect = [&](int flags) -> bool {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(process.pid_, &status, flags)) < 0 && errno == EINTR) {
    }
    if (done != process.pid_) return false;
    process.reaped_ = true;
    // A run ended by terminate_job reports 1, whatever signal the system shows; otherwise a death
    // by signal gives 128 plus its number, so SIGSEGV (11) gives 139.
    if (process.terminated_)
      process.exit_code_ = 1;
    else if (WIFEXITED(status))
      process.exit_code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else
      process.exit_code_ = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return true;
  };
  if (collect(WNOHANG)) return process.exit_code_;
  if (timeout_ms == 0) return std::nullopt;
  // The descriptor becomes readable when the process ends, which allows a wait with a time limit
  // that waitpid lacks.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid_, 0));
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    int ready;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      // Worked out anew after each interruption, so signals don't prolong the wait; the floor of 0
      // matters because poll takes a negative time as endless.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    // poll only tells of the end; waitpid still has to collect it. After a timeout, one last look
    // catches a run that ended just then.
    if (ready > 0 && collect(0)) return process.exit_code_;
    return collect(WNOHANG) ? std::optional(process.exit_code_) : std::nullopt;
  }
  // Kernels without process file descriptors: look every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (collect(WNOHANG)) return process.exit_code_;
  }
  return std::nullopt;
}

void terminate_job(SandboxedProcess& process) {
  // A run that already ended keeps its own exit code.
  if (process.pid_ < 0 || wait_for_exit(process, 0)) return;
  // Set before the kill, so that whoever collects the exit sees 1 and not 137. The process is not
  // reaped here; wait_for_exit or close_sandboxed_process does that.
  process.terminated_ = true;
  ::kill(process.pid_, SIGKILL);
}

// Kills a run that still goes on and blocks until it is reaped. The pid is signalled only while
// unreaped, as it could belong to another process afterwards; calling again does nothing.
void close_sandboxed_process(SandboxedProcess& process) {
  if (process.pid_ < 0) return;
  if (!process.reaped_) {
    ::kill(process.pid_, SIGKILL);
    int status = 0;
    while (::waitpid(process.pid_, &status, 0) < 0 && errno == EINTR) {
    }
    process.reaped_ = true;
  }
  process.pid_ = -1;
}

}  // namespace corvane
