#pragma once
// Handing work to the GTK main thread from any thread.
#include <glib.h>

#include <functional>
#include <future>
#include <utility>

namespace corvane::linux_shell {

// True on the thread that runs the default main loop.
inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Queues `work` for the main loop; it runs there once, later.
inline void post_to_main(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `work` on the main thread now when already there, else queues it.
inline void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(std::move(work));
  }
}

}  // namespace corvane::linux_shell
