#include "foundation/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_limit.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::expect_child_passes;
using testing::is_thread_limited_child;
using testing::leave_no_room_for_threads;

// Generous: the CI machine may be loaded.
constexpr auto kPatience = 60s;

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals and lets a waiter see when `expected` have arrived.
class Arrivals {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= expected; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(TaskPool, SpawnedTasksRunOnTaskThreadsAtTheSameTime) {
  TaskPool pool(TaskPool::Limits{.task_threads = 3});
  EXPECT_EQ(pool.task_thread_count(), 3u);
  Gate gate;
  Arrivals started;
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 3; ++i)
    pool.spawn([&] {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      started.arrive();
      gate.wait();
    });
  // All three are inside their task at once, none on the test's thread.
  ASSERT_TRUE(started.wait_for(3));
  gate.open();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(TaskPool, RunBlockingHandsBackValueAndException) {
  TaskPool pool;
  std::promise<std::string> value;
  std::promise<std::string> error;
  pool.spawn([&] {
    const auto task_thread = std::this_thread::get_id();
    auto answer = pool.run_blocking([&] {
      return std::this_thread::get_id() == task_thread ? std::string("same thread")
                                                       : std::string("blocking thread");
    });
    value.set_value(answer);
    try {
      pool.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
      error.set_value("no exception");
    } catch (const std::runtime_error& e) {
      error.set_value(e.what());
    }
  });
  auto value_future = value.get_future();
  auto error_future = error.get_future();
  ASSERT_EQ(value_future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(value_future.get(), "blocking thread");
  ASSERT_EQ(error_future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(error_future.get(), "disk on fire");
}

// Blocking work must not be limited by the task threads: with one task
// thread, many pieces of blocking work still wait at the gate together.
TEST(TaskPool, BlockingPoolGrowsBeyondTaskThreadsUpToItsLimit) {
  TaskPool pool(TaskPool::Limits{.task_threads = 1, .max_blocking_threads = 6});
  Gate gate;
  Arrivals inside;
  Arrivals done;
  for (int i = 0; i < 8; ++i)
    pool.spawn_blocking([&] {
      inside.arrive();
      gate.wait();
      done.arrive();
    });
  ASSERT_TRUE(inside.wait_for(6));
  EXPECT_EQ(pool.blocking_thread_count(), 6u);
  gate.open();
  // The two queued beyond the limit run once threads are free.
  EXPECT_TRUE(done.wait_for(8));
}

TEST(TaskPool, IdleBlockingThreadsEnd) {
  TaskPool pool(TaskPool::Limits{.task_threads = 1, .blocking_idle_keep = 50ms});
  std::promise<void> ran;
  pool.spawn_blocking([&] { ran.set_value(); });
  ran.get_future().wait();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (pool.blocking_thread_count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.blocking_thread_count(), 0u);
  // And a new one starts for the next piece of work.
  EXPECT_EQ(pool.run_blocking([] { return 7; }), 7);
}

TEST(TaskPool, ATaskThatThrowsLeavesThePoolWorking) {
  TaskPool pool(TaskPool::Limits{.task_threads = 1});
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::promise<int> next;
  pool.spawn([&] { next.set_value(1); });
  auto result = next.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
}

// A thread the system refuses to start leaves the pool counting only the
// threads it has: the work still runs, and the pool still ends.
TEST(TaskPool, WorksWhenNoThreadCanBeStarted) {
  expect_child_passes("TaskPoolWithoutThreads.*");
}

// The child side of WorksWhenNoThreadCanBeStarted; skipped in ordinary runs.
TEST(TaskPoolWithoutThreads, RunsTheWorkAnyway) {
  if (!is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  ASSERT_TRUE(leave_no_room_for_threads(2 << 20));

  int ran = 0;
  {
    TaskPool pool(TaskPool::Limits{.task_threads = 2, .max_blocking_threads = 4});
    pool.spawn([&] { ran += pool.run_blocking([] { return 1; }); });
    pool.spawn_blocking([&] { ran += 10; });
  }
  EXPECT_EQ(ran, 11);
}

// Destroying the pool finishes what is queued, including work that running
// tasks queue while it shuts down, so no command is left without an answer.
TEST(TaskPool, DestructionRunsEverythingQueued) {
  std::atomic<int> finished{0};
  {
    TaskPool pool(TaskPool::Limits{.task_threads = 2});
    for (int i = 0; i < 20; ++i)
      pool.spawn([&] {
        std::this_thread::sleep_for(1ms);
        int inner = pool.run_blocking([] { return 1; });
        pool.spawn([&, inner] { finished += inner; });
        finished += 1;
      });
  }
  EXPECT_EQ(finished.load(), 40);
}

}  // namespace
}  // namespace corvane
