// The native file dialogs: asked for from a background thread, run on the
// main loop, answered with what the user typed or nothing when cancelled.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_support.hpp"
#include "platform/desktop_linux.hpp"
#include "support/paths.hpp"

namespace corvane::testing {
namespace {

using Answer = std::optional<std::filesystem::path>;

// Asks on another thread while this one runs the main loop, and answers the
// dialog titled `title` with the keys a user would press.
Answer ask_and_answer(const std::function<Answer()>& ask, const std::string& title, const std::string& keys) {
  std::atomic<bool> done{false};
  Answer answer;
  std::thread asker([&] {
    answer = ask();
    done = true;
  });
  std::thread user([&] {
    if (!eventually([&] { auto w = window_titled(title); return w && w->viewable; }, std::chrono::seconds(60))) return;
    auto window = window_titled(title);
    run_command("xdotool windowfocus --sync " + std::to_string(window->id) + " && sleep 0.5 && " + keys);
  });
  const gint64 deadline = g_get_monotonic_time() + 90 * G_TIME_SPAN_SECOND;
  while (!done && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  user.join();
  if (!done) {
    ADD_FAILURE() << "the dialog never answered";
    asker.detach();
    return std::nullopt;
  }
  asker.join();
  return answer;
}

class NativeDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through tests/wrappers/desktop_dialogs_test.sh";
  }
  std::shared_ptr<Dialogs> dialogs_ = make_gtk_dialogs();
  TempDir dir_;
};

TEST_F(NativeDialogs, PickFileGivesTheChosenFile) {
  const auto scene = dir_.path() / "shot 1.blend";
  write_file(scene, "BLENDER");
  Answer answer = ask_and_answer(
      [&] { return dialogs_->pick_file("Choose a scene", {{"Blender scene", {"blend"}}}); }, "Choose a scene",
      "xdotool key ctrl+l && xdotool type --delay 20 '" + scene.string() + "' && sleep 0.3 && xdotool key Return");
  EXPECT_EQ(answer, Answer(scene));
}

TEST_F(NativeDialogs, CancellingGivesNothing) {
  Answer answer = ask_and_answer([&] { return dialogs_->pick_file("Choose the Blender program", {}); },
                                 "Choose the Blender program", "xdotool key Escape");
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
