/*
 * Pins down the shared object that new_shared makes from a Settings value: its first state, what
 * set_status may touch, how append_log stamps and trims the activity log, and how
 * wait_while_working follows the running flag. Each test makes its own object, so no state passes
 * between tests. log_line is checked against fixed times and then used to predict what append_log
 * stores. The waiting tests measure on steady_clock, which changes of the wall clock don't move.
 */
#include "shared/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace corvane {
namespace {

TEST(Shared, StartsStoppedAndEmptyWithTheGivenSettings) {
  Settings settings = default_settings();
  settings.email = "ana@example.org";
  const auto shared = new_shared(settings);
  EXPECT_EQ(shared->status.state, "stopped");
  EXPECT_EQ(shared->status.text, "Paused");
  EXPECT_EQ(shared->status.blender, "");
  EXPECT_EQ(shared->status.chunks_done, 0u);
  EXPECT_EQ(shared->status.tokens, 0.0);
  EXPECT_TRUE(shared->log.empty());
  EXPECT_FALSE(shared->running);
  EXPECT_FALSE(shared->loop_alive);
  EXPECT_FALSE(shared->update_pending);
  EXPECT_EQ(settings_snapshot(*shared), settings);
}

TEST(Shared, SetStatusReplacesOnlyWordAndText) {
  const auto shared = new_shared(default_settings());
  shared->status.blender = "Blender 3.4.1";
  shared->status.chunks_done = 3;
  shared->status.tokens = 1.5;
  set_status(*shared, "rendering", "Rendering frame 4");
  EXPECT_EQ(shared->status.state, "rendering");
  EXPECT_EQ(shared->status.text, "Rendering frame 4");
  EXPECT_EQ(shared->status.blender, "Blender 3.4.1");
  EXPECT_EQ(shared->status.chunks_done, 3u);
  EXPECT_EQ(shared->status.tokens, 1.5);
}

TEST(ActivityLog, LinePrefixIsTheTwoDigitLocalTime) {
  EXPECT_EQ(log_line(9, 5, 3, "Job 7"), "09:05:03  Job 7");
  // The message is neither trimmed nor split: the two separating spaces and its own two make four,
  // and the line break stays inside one entry.
  EXPECT_EQ(log_line(23, 59, 59, "  line\nbreak"), "23:59:59    line\nbreak");
  EXPECT_EQ(log_line(0, 0, 0, ""), "00:00:00  ");
}

TEST(ActivityLog, AppendStampsTheCurrentLocalTime) {
  const auto shared = new_shared(default_settings());
  const std::time_t before = std::time(nullptr);
  append_log(*shared, "hello");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(shared->log.size(), 1u);
  bool matched = false;
  // The second can turn over between the two readings, so each second from before to after is
  // tried. With before 100 and after 101, a stamp for either one matches.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    matched |= shared->log.front() == log_line(local.tm_hour, local.tm_min, local.tm_sec, "hello");
  }
  EXPECT_TRUE(matched) << shared->log.front();
}

TEST(ActivityLog, KeepsTheNewest200LinesInOrder) {
  const auto shared = new_shared(default_settings());
  for (int i = 0; i < 1000; ++i) append_log(*shared, "line " + std::to_string(i));
  ASSERT_EQ(shared->log.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_TRUE(shared->log[i].ends_with("  line " + std::to_string(800 + i))) << shared->log[i];
}

TEST(WaitWhileWorking, ReturnsAtOnceWhenNotRunning) {
  const auto shared = new_shared(default_settings());
  const auto start = std::chrono::steady_clock::now();
  wait_while_working(*shared, 15);
  // Far below the 15 s asked for, and loose enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WaitWhileWorking, EndsSoonAfterRunningIsCleared) {
  const auto shared = new_shared(default_settings());
  shared->running = true;
  const auto start = std::chrono::steady_clock::now();
  // The flag has to change from another thread, because wait_while_working blocks this one. The
  // lambda holds shared by reference, so the join must come before the test returns.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shared->running = false;
  });
  wait_while_working(*shared, 60);
  const auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(30));  // far below the 60 s asked for
}

TEST(WaitWhileWorking, AFullWaitLastsAtLeastItsSeconds) {
  const auto shared = new_shared(default_settings());
  shared->running = true;
  const auto start = std::chrono::steady_clock::now();
  wait_while_working(*shared, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvane
