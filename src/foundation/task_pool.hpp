#pragma once
// The async runtime: a few task threads for the page's asynchronous commands
// and the background tasks, and a pool of threads for blocking work (requests,
// file work, dialogs) that grows on demand, so that a slow request handed to
// it never holds up the other tasks. Nobody awaits or cancels a task: it ends
// when its function returns.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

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
  // stderr and dropped. When no thread of the kind exists and the system
  // refuses to start one, the work runs on the caller instead.
  void spawn(std::function<void()> task);
  // Runs `work` on a blocking thread, under the same rules.
  void spawn_blocking(std::function<void()> work);

  // From inside a task: runs `work` on the blocking pool and waits for its
  // value (or rethrows its exception in the caller). The caller moves the
  // value and the exception out under the hand-off's lock, so the blocking
  // thread never destroys an exception the caller may still be reading.
  template <typename F>
  std::invoke_result_t<F&> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct HandOff {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
      std::optional<Stored> value;
      std::exception_ptr error;
    };
    auto hand_off = std::make_shared<HandOff>();
    spawn_blocking([hand_off, work = std::move(work)]() mutable {
      std::optional<Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          value.emplace();
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(hand_off->mutex);
      hand_off->value = std::move(value);
      hand_off->error = std::move(error);
      hand_off->done = true;
      hand_off->done_changed.notify_all();
    });
    std::optional<Stored> value;
    std::exception_ptr error;
    {
      std::unique_lock lock(hand_off->mutex);
      hand_off->done_changed.wait(lock, [&] { return hand_off->done; });
      value = std::move(hand_off->value);
      hand_off->value.reset();
      error = std::move(hand_off->error);
      hand_off->error = nullptr;
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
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
