/*
 * Runs real shell scripts through run_child_process and checks what it hands back: the two output
 * streams, the exit code, the effect of a time limit and the error when a program can't start.
 * shell() wraps a script as a call of /bin/sh, and process_with() searches /proc so that the
 * time-limit test can tell whether processes outlived the call.
 */
#include "platform/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/paths.hpp"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

ChildProcessOptions shell(const std::string& script) {
  ChildProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", script};
  return options;
}

// True while some process has `marker` in its command line.
bool process_with(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // The kernel separates the arguments with NUL bytes here, so a marker must lie within one
    // argument. If the process ends before its file is opened, the string is simply empty.
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  auto run = run_child_process(shell("echo out; echo err >&2; printf 'no newline'; exit 7"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output, "out\nno newline");
  EXPECT_EQ(run->standard_error, "err\n");
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_FALSE(run->timed_out);
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard output gets 3000000 + 1000000 bytes with 2000000 for standard error between them, far
  // more than a pipe holds. A parent that drained one stream before the other would wait forever
  // for a child stuck on the full one.
  auto run = run_child_process(
      shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output.size(), 4000000u);
  EXPECT_EQ(run->standard_error.size(), 2000000u);
}

TEST(ChildProcess, GetsEmptyInputTheFolderAndTheAddedEnvironment) {
  TempDir dir;
  setenv("CORVANE_CHILD_KEPT", "kept", 1);
  setenv("CORVANE_CHILD_REPLACED", "old", 1);
  // cat returns only at end of input, so an inherited open input would hang the script or add text
  // before the folder.
  auto options =
      shell("cat; pwd; echo $CORVANE_CHILD_KEPT $CORVANE_CHILD_REPLACED $CORVANE_CHILD_NEW");
  options.working_folder = dir.path();
  options.extra_environment = {{"CORVANE_CHILD_REPLACED", "new"}, {"CORVANE_CHILD_NEW", "added"}};
  auto run = run_child_process(options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->standard_output, dir.path().string() + "\nkept new added\n");
}

TEST(ChildProcess, ATimeLimitEndsTheChildAndWhatItStarted) {
  // The sleep lengths double as markers for process_with(). The shell's own command line holds
  // both numbers, so the final checks cover the shell too.
  auto options = shell("sleep 31411 & sleep 31412; echo never");
  options.time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto run = run_child_process(options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, std::nullopt);
  EXPECT_EQ(run->standard_output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // SIGKILL is delivered at once but a killed process leaves the process table a moment later.
  const auto gone = [](const std::string& marker) {
    // Gives up after 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && process_with(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !process_with(marker);
  };
  EXPECT_TRUE(gone("31411"));
  EXPECT_TRUE(gone("31412"));
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  testing::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  ChildProcessOptions missing;
  missing.program = dir.path() / "missing";
  auto run = run_child_process(missing);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), HasSubstr("No such file"));

  ChildProcessOptions denied;
  denied.program = dir.path() / "not-executable";
  run = run_child_process(denied);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), HasSubstr("Permission denied"));
}

}  // namespace
}  // namespace corvane
