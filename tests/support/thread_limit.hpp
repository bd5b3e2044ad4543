#pragma once
// For tests of what the program does when the system refuses to start a
// thread. The test runs this program again as a child with only the child's
// test selected: started fresh, it keeps no stack of an ended thread for
// reuse, so once it limits its address space no further thread fits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace corvane::testing {

// The sanitizers reserve more address space than such a limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizersReserveAddressSpace = true;
#else
inline constexpr bool kSanitizersReserveAddressSpace = false;
#endif

inline constexpr const char* kThreadLimitChild = "CORVANE_THREAD_LIMIT_CHILD";

// True in the child, where the child's test runs; elsewhere it skips.
inline bool is_thread_limited_child() { return std::getenv(kThreadLimitChild) != nullptr; }

// Runs the tests that `filter` selects in a fresh copy of this program; the
// test passes when they do. Skipped under the sanitizers.
inline void expect_child_passes(const std::string& filter) {
  if (kSanitizersReserveAddressSpace) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kThreadLimitChild, "1", 1);
    const std::string selected = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "/proc/self/exe", selected.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Limits the address space to what is used now and `spare` bytes more, and
// checks that no thread can start any more. Only the soft limit is lowered,
// so that room_for_threads_again can lift it.
inline ::testing::AssertionResult leave_no_room_for_threads(rlim_t spare) {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return ::testing::AssertionFailure() << "can't read /proc/self/statm";
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0)
    return ::testing::AssertionFailure() << "getrlimit refused";
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + spare;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return ::testing::AssertionFailure() << "setrlimit refused";
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the limit leaves room for a thread";
}

// Lifts the limit of leave_no_room_for_threads again.
inline ::testing::AssertionResult room_for_threads_again() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0)
    return ::testing::AssertionFailure() << "getrlimit refused";
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_AS, &limit) != 0)
    return ::testing::AssertionFailure() << "setrlimit refused";
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
