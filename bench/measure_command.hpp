#pragma once
// The "measure <command...>" mode of the bench helpers: runs the command with
// its own output discarded and prints "seconds peak_rss_kib" (wall time, and
// the child's peak resident set from wait4), so that ours and the reference
// tool are measured alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace corvane::bench {

inline int measure_command(char** command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // The command's own output is not part of the measurement's.
    std::freopen("/dev/null", "w", stdout);
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0]);
    return 1;
  }
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}

}  // namespace corvane::bench
