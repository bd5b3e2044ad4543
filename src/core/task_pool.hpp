#pragma once
// The async runtime: a few task threads for the page's asynchronous commands
// and the background tasks, and a pool of threads for blocking work (requests,
// file work, dialogs) that grows on demand, so that a slow request handed to
// it never holds up the other tasks. Nobody awaits or cancels a task: it ends
// when its function returns.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace corvane {

class TaskPool {
 public:
  struct Limits {
    // 0 means the number of cores, at least 4.
    std::size_t task_threads = 0;
    // Blocking work beyond this many threads waits in a queue.
    std::size_t max_blocking_threads = 64;
    // A blocking thread with nothing to do for this long ends.
    std::chrono::milliseconds blocking_idle_keep{10000};
  };

  TaskPool();
  explicit TaskPool(Limits limits);
  // Runs every task and every piece of blocking work already queued (and what
  // those queue in turn) to its end, then joins all threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a task thread. An exception escaping it is reported on
  // stderr and dropped.
  void spawn(std::function<void()> task);
  // Runs `work` on a blocking thread.
  void spawn_blocking(std::function<void()> work);

  // From inside a task: runs `work` on the blocking pool and waits for its
  // value (or rethrows its exception in the caller).
  template <typename F>
  std::invoke_result_t<F&> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> result = job->get_future();
    spawn_blocking([job] { (*job)(); });
    return result.get();
  }

  // Threads that exist right now (for tests and benchmarks).
  std::size_t task_thread_count() const;
  std::size_t blocking_thread_count() const;

 private:
  class Group;
  std::unique_ptr<Group> blocking_;  // declared first: the task threads are joined before it
  std::unique_ptr<Group> tasks_;
};

}  // namespace corvane
