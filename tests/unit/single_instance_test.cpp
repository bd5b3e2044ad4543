/*
 * Checks the lock file that keeps a data folder to one process, using real processes made by fork,
 * since what counts is what a second process sees. try_lock_instance gives an error when the file
 * can't be opened, an empty value when the lock is taken, and otherwise a value that holds it
 * until destroyed. hold_data_folder works on the same file, so either one shuts the other out.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/paths.hpp"

namespace corvane {
namespace {

// Whether a separate process could take the lock right now.
bool another_process_gets_it(const std::filesystem::path& file) {
  pid_t child = fork();
  if (child == 0) {
    // The child reports through its exit code and leaves with _exit, so the parent's test objects,
    // such as the temporary folder, aren't destroyed a second time here.
    auto lock = try_lock_instance(file);
    _exit(lock.ok() && lock.value() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, OneHolderAtATimeUntilItLetsGo) {
  testing::TempDir dir;
  const auto file = dir.path() / "data" / "instance.lock";  // the folder is made on demand
  {
    auto first = try_lock_instance(file);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value());
    EXPECT_FALSE(another_process_gets_it(file));

    // Same process, separate open: for this to be refused, the lock has to belong to the open file
    // and not to the process.
    auto second = try_lock_instance(file);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second.value()) << "a second open of the same file got the lock";
  }
  EXPECT_TRUE(another_process_gets_it(file));
}

TEST(InstanceLock, AProgramStartedByTheHolderDoesNotInheritIt) {
  testing::TempDir dir;
  const auto file = dir.path() / "instance.lock";
  auto lock = try_lock_instance(file);
  ASSERT_TRUE(lock.ok() && lock.value());
  // A long-lived child (as Blender is) keeps no descriptor of the lock file.
  pid_t child = fork();
  if (child == 0) {
    // $$ is the shell's own process id, so the listing shows which descriptors survived execl. A
    // match on the lock's path ends in 3, which the parent counts as a failure.
    execl("/bin/sh", "sh", "-c", ("ls -l /proc/$$/fd | grep -q '" + file.string() + "' && exit 3; exit 0").c_str(),
          nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(InstanceLock, AMaintenanceModeHoldsTheDataFolderOnlyWhenNoOneElseDoes) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  const auto file = data / "instance.lock";

  // No data folder: nothing can run on it, and none is made for the hold.
  auto nothing = hold_data_folder(file);
  ASSERT_TRUE(nothing.has_value());
  // An empty hold means there was nothing to lock, while nullopt means that another process has
  // the folder.
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(std::filesystem::exists(data));

  std::filesystem::create_directories(data);
  {
    auto held = hold_data_folder(file);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(*held);
    EXPECT_FALSE(another_process_gets_it(file)) << "a program could start on the folder meanwhile";
  }

  // The running program's lock, taken in another process.
  int ready[2];
  // The read below blocks until the child has tried for the lock; without it the parent could ask
  // first and find the folder free.
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto lock = try_lock_instance(file);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(lock.ok() ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(hold_data_folder(file).has_value());
  // The holder sleeps in pause, so it has to be killed. waitpid returns once it has ended, and its
  // lock with it, which the last check relies on.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(hold_data_folder(file).has_value());
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAFailureNotAHeldLock) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "plain-file", "x");
  auto lock = try_lock_instance(dir.path() / "plain-file" / "instance.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().find("can't open"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace corvane
