// The native file dialogs: asked for from a background thread, run on the
// main loop, answered with what the user typed or nothing when cancelled. The
// dialog is read as a screen reader reads it, and GTK must report nothing
// critical while the user works it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_support.hpp"
#include "platform/desktop_linux.hpp"
#include "support/paths.hpp"

namespace corvane::testing {
namespace {

using Answer = std::optional<std::filesystem::path>;

// The name this program carries on the accessibility bus.
constexpr const char* kSelf = "desktop_dialogs_test";

// Critical messages GLib, GDK and GTK log in this process, kept for the test
// that is running; they still reach standard error as usual.
std::mutex critical_mutex;
std::vector<std::string> critical_messages;

GLogWriterOutput keep_criticals(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
    std::string domain = "?";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      const auto* value = static_cast<const char*>(fields[i].value);
      if (value == nullptr || fields[i].length > 0) continue;
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    }
    std::lock_guard lock(critical_mutex);
    critical_messages.push_back(domain + "-CRITICAL: " + message);
  }
  return g_log_writer_default(level, fields, count, data);
}

// Waits until the main loop has run out of work at default priority twice in
// a row: the dialog has then loaded its folder and drawn, as it has for a user
// who starts typing. On a loaded machine that takes longer than any fixed
// pause, and keys sent into a dialog still setting up are a test of the load.
void wait_until_the_main_loop_idles() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int settled = 0; settled < 2 && std::chrono::steady_clock::now() < deadline;) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer flag) {
          (*static_cast<std::shared_ptr<std::atomic<bool>>*>(flag))->store(true);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::atomic<bool>>(ran),
        [](gpointer flag) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(flag); });
    const auto asked = std::chrono::steady_clock::now();
    while (!*ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    settled = std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(50) ? settled + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Asks on another thread while this one runs the main loop; once the dialog
// titled `title` shows and has the keyboard, `user` works it from a third.
Answer ask_and_answer(const std::function<Answer()>& ask, const std::string& title,
                      const std::function<void()>& user) {
  std::atomic<bool> done{false};
  Answer answer;
  std::thread asker([&] {
    answer = ask();
    done = true;
  });
  std::thread person([&] {
    if (!eventually([&] { auto w = window_titled(title); return w && w->viewable; }, std::chrono::seconds(60))) return;
    auto window = window_titled(title);
    run_command("xdotool windowfocus --sync " + std::to_string(window->id) + " && sleep 0.5");
    wait_until_the_main_loop_idles();
    user();
    // A dialog still open then waits for something the user did not get to
    // (GTK's own error box on a mangled name, say): close it as a user would.
    if (!eventually([&] { return done.load(); }, std::chrono::seconds(20))) {
      for (int i = 0; i < 3 && !done; ++i) run_command("xdotool key Escape && sleep 1");
    }
  });
  const gint64 deadline = g_get_monotonic_time() + 90 * G_TIME_SPAN_SECOND;
  while (!done && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  person.join();
  if (!done) {
    ADD_FAILURE() << "the dialog never answered";
    asker.detach();
    return std::nullopt;
  }
  asker.join();
  return answer;
}

std::function<void()> keys(const std::string& commands) {
  return [commands] { run_command(commands); };
}

class NativeDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_log_set_writer_func(keep_criticals, nullptr, nullptr);
    // On the accessibility bus, so that the test reads the dialog from outside.
    unsetenv("NO_AT_BRIDGE");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run through tests/wrappers/desktop_dialogs_test.sh";
  }
  void SetUp() override {
    std::lock_guard lock(critical_mutex);
    critical_messages.clear();
  }
  void TearDown() override {
    std::lock_guard lock(critical_mutex);
    const std::size_t shown = std::min<std::size_t>(critical_messages.size(), 3);
    EXPECT_TRUE(critical_messages.empty())
        << critical_messages.size() << " critical messages, the first: "
        << ::testing::PrintToString(std::vector<std::string>(critical_messages.begin(), critical_messages.begin() + shown));
  }
  std::shared_ptr<Dialogs> dialogs_ = make_gtk_dialogs();
  TempDir dir_;
};

TEST_F(NativeDialogs, PickFileGivesTheChosenFile) {
  const auto scene = dir_.path() / "shot 1.blend";
  write_file(scene, "BLENDER");
  Answer answer = ask_and_answer(
      [&] { return dialogs_->pick_file("Choose a scene", {{"Blender scene", {"blend"}}}); }, "Choose a scene",
      keys("xdotool key ctrl+l && xdotool type --delay 20 '" + scene.string() +
           "' && sleep 0.3 && xdotool key Return"));
  EXPECT_EQ(answer, Answer(scene));
}

// Typed at once after the keys that bring up the location bar, a name still
// arrives whole.
TEST_F(NativeDialogs, KeysTypedAsTheLocationBarOpensAreKept) {
  const auto scene = dir_.path() / "quick.blend";
  write_file(scene, "BLENDER");
  Answer answer = ask_and_answer(
      [&] { return dialogs_->pick_file("Choose a scene", {{"Blender scene", {"blend"}}}); }, "Choose a scene",
      keys("xdotool type --delay 1 '" + scene.string() + "' && sleep 0.5 && xdotool key Return"));
  EXPECT_EQ(answer, Answer(scene));
}

TEST_F(NativeDialogs, CancellingGivesNothing) {
  Answer answer = ask_and_answer([&] { return dialogs_->pick_file("Choose the Blender program", {}); },
                                 "Choose the Blender program", keys("xdotool key Escape"));
  EXPECT_EQ(answer, std::nullopt);
}

// Each filter lists its extension in any ASCII case, and nothing that merely
// begins or contains it.
TEST_F(NativeDialogs, FiltersListTheirExtensionInAnyCase) {
  const std::set<std::string> names = {"D.BLEND",     "e.Blend", "shot.blend", "x.blend1", "blend",
                                       "Project.ZIP", "p.zip",   "x.zip.txt",  "notes.txt"};
  for (const auto& name : names) write_file(dir_.path() / name, "x");
  struct Case {
    std::string shown_before;  // the filter shown when the case starts
    int entry;
    std::set<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"Blender scene", 0, {"D.BLEND", "e.Blend", "shot.blend"}},
      {"Blender scene", 1, {"Project.ZIP", "p.zip"}},
  };
  std::vector<std::set<std::string>> seen(cases.size());
  Answer answer = ask_and_answer(
      [&] {
        return dialogs_->pick_file("Choose the scene to render",
                                   {{"Blender scene", {"blend"}}, {"Project zip", {"zip"}}});
      },
      "Choose the scene to render",
      [&] {
        if (!open_folder_in_chooser(dir_.path())) return;
        for (std::size_t i = 0; i < cases.size(); ++i) {
          if (cases[i].entry != 0 && !choose_chooser_filter(cases[i].shown_before, cases[i].entry, kSelf)) break;
          seen[i] = wait_for_listing(names, cases[i].listed, kSelf);
        }
        run_command("xdotool key Escape");
      });
  EXPECT_EQ(answer, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].listed) << "filter entry " << cases[i].entry;
  }
}

}  // namespace
}  // namespace corvane::testing
