#include "foundation/task_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

// A queue served by between `min_threads` and `max_threads` threads. Threads
// beyond the minimum start when work arrives and nobody is free, and end after
// `idle_keep` without work.
class TaskPool::Group {
 public:
  Group(const char* label, std::size_t min_threads, std::size_t max_threads,
        std::chrono::milliseconds idle_keep)
      : label_(label),
        min_threads_(min_threads),
        max_threads_(std::max<std::size_t>(max_threads, 1)),
        idle_keep_(idle_keep) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_threads_; ++i)
      if (!start_thread_locked()) break;
  }

  ~Group() { shutdown(); }

  // Serves the queue to its end, then joins every thread. Work posted while
  // this runs is still served; work posted afterwards runs on its caller.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
      // Threads finish the queue before they end; wait until all are gone so
      // that work queued while draining is still served.
      drained_.wait(lock, [&] { return live_ == 0; });
      threads = std::move(threads_);
    }
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }

  void post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (live_ == 0 && stopping_) {
      // Everything has ended already; the work still runs, on the caller.
      lock.unlock();
      run_guarded(work);
      return;
    }
    queue_.push_back(std::move(work));
    if (idle_ < queue_.size() && live_ < max_threads_ && !start_thread_locked() && live_ == 0) {
      // No thread exists to serve it, and none can be started now: the work
      // runs on the caller rather than waiting for ever.
      auto alone = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      run_guarded(alone);
      return;
    }
    wake_.notify_one();
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  // False when the system refuses another thread; the threads there are
  // serve the queue meanwhile.
  bool start_thread_locked() {
    reap_finished_locked();
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "corvane: can't start a %s thread: %s\n", label_, error.what());
      return false;
    }
    ++live_;
    return true;
  }

  // Joins threads that ended on their own, so their handles do not pile up.
  void reap_finished_locked() {
    for (auto& done : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == done; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(work);
        work = nullptr;  // drop captures outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_keep_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke && live_ > min_threads_) break;
    }
    --live_;
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
    if (live_ == 0) drained_.notify_all();
  }

  void run_guarded(std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane: a %s ended with an error: %s\n", label_, e.what());
    } catch (...) {
      std::fprintf(stderr, "corvane: a %s ended with an unknown error\n", label_);
    }
  }

  const char* label_;
  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_keep_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace {

std::size_t default_task_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

TaskPool::TaskPool() : TaskPool(Limits{}) {}

TaskPool::TaskPool(Limits limits) {
  std::size_t tasks = limits.task_threads == 0 ? default_task_threads() : limits.task_threads;
  blocking_ = std::make_unique<Group>("blocking job", 0, limits.max_blocking_threads,
                                      limits.blocking_idle_keep);
  tasks_ = std::make_unique<Group>("task", tasks, tasks, std::chrono::hours(24));
}

TaskPool::~TaskPool() {
  // Both groups stay reachable while they drain: running tasks may still hand
  // work to either of them.
  tasks_->shutdown();
  blocking_->shutdown();
}

void TaskPool::spawn(std::function<void()> task) { tasks_->post(std::move(task)); }

void TaskPool::spawn_blocking(std::function<void()> work) { blocking_->post(std::move(work)); }

std::size_t TaskPool::task_thread_count() const { return tasks_->thread_count(); }

std::size_t TaskPool::blocking_thread_count() const { return blocking_->thread_count(); }

}  // namespace corvane
