/*
 * Runs the worker's lease loop against a test pool and checks when it asks for work, what it
 * reports and when it stops. The fixture points a context at that pool, with short waits and a
 * fake idle clock, and start() runs the loop on its own thread. Tests then steer it through the
 * shared running flag, the settings, the idle seconds and faults set on the pool, and poll the
 * recorded requests and the shared status for the effect. A test that starts the loop again must
 * first stop() it and set running back to true.
 */
#include "worker/lease.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.hpp"
#include "shared/api_client.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker_support/work_setup.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::FakeIdleClock;
using testing::log_messages;
using testing::ScopedEnv;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

class LeaseLoop : public testing::PoolSuite {
 protected:
  void SetUp() override {
    // The pool has to be up before its URL can go into the client.
    PoolSuite::SetUp();
    shared_->running = true;
    context_.client = new_api_client(pool_->url(), "test-key");
    context_.shared = shared_;
    context_.node_id = 42;
    context_.registration = {{"name", "this PC"}, {"os", "Linux"}};
    context_.idle = idle_;
    // With 1 and 2 the waits after empty answers run 1, 2, 2 seconds, short enough for a test to
    // measure.
    context_.timings.backoff_first_seconds = 1;
    context_.timings.backoff_max_seconds = 2;
    context_.timings.lease_retry_seconds = 1;
    context_.timings.keepalive_seconds = 1.5;
  }
  // Runs after a failed ASSERT as well, so the thread is joined before loop_ is destroyed;
  // destroying a joinable std::thread ends the process.
  void TearDown() override { stop(); }

  // The loop uses the fixture's own context_, so a test changes that struct only while the loop is
  // stopped. Assigning over a thread that is still joinable would end the process.
  void start() {
    loop_ = std::thread([this] { lease_loop(context_); });
  }
  // Pauses and waits for the loop; how long it took to end.
  Clock::duration stop() {
    const auto paused = Clock::now();
    shared_->running = false;
    // A second call, such as TearDown's after a test's own stop(), finds nothing to join.
    if (loop_.joinable()) loop_.join();
    return Clock::now() - paused;
  }
  void settings(bool idle_only, std::uint32_t minutes) {
    std::lock_guard lock(shared_->settings_mutex);
    shared_->settings.idle_only = idle_only;
    shared_->settings.idle_minutes = minutes;
  }
  json leases() { return pool_->requests_to("POST", "/api/lease"); }
  // Waits until the pool has seen `count` leases; false after a minute.
  bool wait_for_leases(std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (leases().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Copies both fields under one lock, since the loop's thread may be writing them.
  std::pair<std::string, std::string> status() {
    std::lock_guard lock(shared_->status_mutex);
    return {shared_->status.state, shared_->status.text};
  }
  bool wait_for_status(const std::string& state) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (status().first == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Seconds between neighbouring requests: times 10, 11 and 13 give 1 and 2. One request or none
  // gives an empty list.
  static std::vector<double> gaps(const json& requests) {
    std::vector<double> result;
    for (std::size_t i = 1; i < requests.size(); ++i)
      result.push_back(requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>());
    return result;
  }

  // Declared before home_, which takes its path while being constructed.
  TempDir data_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  std::shared_ptr<Shared> shared_ = new_shared(default_settings());
  std::shared_ptr<FakeIdleClock> idle_ = std::make_shared<FakeIdleClock>();
  WorkContext context_;
  std::thread loop_;
};

TEST_F(LeaseLoop, BacksOffWhileThePoolIsEmptyAndLeasesAgainAtOnceAfterAChunk) {
  start();
  ASSERT_TRUE(wait_for_leases(4));
  EXPECT_EQ(status(), std::make_pair(std::string("waiting"), std::string("Waiting for work")));
  // A chunk whose hash is bad fails at once, without the sandbox.
  pool_->call("worker_enqueue", {{"id", 5}, {"kind", "frames"}, {"blend_sha", "bad"}});
  ASSERT_TRUE(wait_for_leases(8));
  stop();

  const auto all = leases();
  for (const auto& lease : all) EXPECT_EQ(lease["body"], R"({"node_id":42})");
  const auto spacing = gaps(all);
  // Empty: 1, 2, 2; the chunk comes with the fifth lease; then at once, 1, 2.
  const std::vector<double> expected = {1, 2, 2, 2, 0, 1, 2};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The bounds keep the three possible waits apart: 0 accepts up to 0.9, 1 accepts 0.95 to 1.9
    // and 2 accepts 1.95 to 2.9.
    EXPECT_GE(spacing[i], expected[i] - 0.05) << "gap " << i;
    EXPECT_LE(spacing[i], expected[i] + 0.9) << "gap " << i;
  }
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/5/fail").size(), 1u);
}

TEST_F(LeaseLoop, APauseEndsTheLoopWithinAFewHundredMilliseconds) {
  start();
  ASSERT_TRUE(wait_for_leases(2));
  // After the second empty answer the loop is in a 2 second wait, so ending within 800 ms shows
  // that a pause cuts the wait short.
  EXPECT_LT(stop(), std::chrono::milliseconds(800));
  EXPECT_EQ(status(), std::make_pair(std::string("stopped"), std::string("Paused")));
}

TEST_F(LeaseLoop, RetriesAFailedLeaseAndKeepsTheErrorWhenPaused) {
  pool_->fault(
      {{"path", "^/api/lease$"}, {"status", 500}, {"body", R"({"detail":"boom"})"}, {"times", 1}});
  start();
  ASSERT_TRUE(wait_for_leases(2));
  const auto spacing = gaps(leases());
  EXPECT_GE(spacing[0], 0.95);
  const auto log = log_messages(*shared_);
  ASSERT_FALSE(log.empty());
  // The expected text says 10 s although this fixture retries after 1 second; the message does not
  // follow the shortened timing.
  EXPECT_EQ(log[0], "boom (HTTP 500); retrying in 10 s");

  pool_->fault({{"path", "^/api/lease$"}, {"status", 502}, {"body", "bad gateway"}, {"times", -1}});
  ASSERT_TRUE(wait_for_status("error"));
  EXPECT_EQ(status().second, "bad gateway (HTTP 502). Retrying in 10 s…");
  // A pause turns a waiting status into "Paused" but leaves an error standing, so the user can
  // still read it.
  stop();
  EXPECT_EQ(status(), std::make_pair(std::string("error"),
                                     std::string("bad gateway (HTTP 502). Retrying in 10 s…")));
}

TEST_F(LeaseLoop, StopsTheWorkerWhenThePoolRefusesTheLease) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  for (const auto& c : {Case{401, R"({"detail":"bad key"})",
                             "This PC's key was revoked or expired. Log out and log in again."},
                        Case{403, R"({"detail":"this node is banned"})",
                             "The pool refused: this node is banned"}}) {
    pool_->reset();
    shared_->running = true;
    pool_->fault({{"path", "^/api/lease$"}, {"status", c.status}, {"body", c.body}});
    // Called on the test's own thread: the loop has to return by itself, without anyone clearing
    // running.
    lease_loop(context_);
    EXPECT_FALSE(shared_->running);
    EXPECT_EQ(status(), std::make_pair(std::string("error"), c.text));
    EXPECT_EQ(log_messages(*shared_).back(), c.text);
    EXPECT_EQ(leases().size(), 1u);
  }
}

TEST_F(LeaseLoop, LeasesNothingWhileAnUpdateWaits) {
  shared_->update_pending = true;
  settings(true, 5);
  idle_->seconds = 0;  // even a present user does not matter now
  start();
  ASSERT_TRUE(wait_for_status("waiting"));
  EXPECT_EQ(status().second, "Updating the app…");
  // Longer than the 1.5 second keep-alive interval and the 2 second maximum wait, so a request of
  // either kind would have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(leases().empty());
  EXPECT_TRUE(pool_->requests_to("POST", "/api/nodes").empty()) << "no keep-alive either";
  shared_->update_pending = false;
  idle_->seconds = 100000;
  EXPECT_TRUE(wait_for_leases(1));
}

TEST_F(LeaseLoop, WaitsUntilTheUserIsAwaySendingKeepAlives) {
  settings(true, 5);
  // Five minutes are 300 seconds: 299 still counts as present, and 301 below counts as away.
  idle_->seconds = 299;
  start();
  ASSERT_TRUE(wait_for_status("away"));
  EXPECT_EQ(status().second, "Waiting until you're away (5 min without mouse or keyboard)");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(leases().empty());
  const auto keepalives = pool_->requests_to("POST", "/api/nodes");
  ASSERT_GE(keepalives.size(), 1u);
  // In 3.5 seconds a 1.5 second interval fits twice, at 1.5 and 3.0; one is enough on a slow
  // machine.
  EXPECT_LE(keepalives.size(), 2u);
  EXPECT_EQ(keepalives[0]["body"], R"({"name":"this PC","os":"Linux"})");
  idle_->seconds = 301;
  EXPECT_TRUE(wait_for_leases(1));
}

TEST_F(LeaseLoop, CountsTheUserAsAwayWhenTheClockCannotTellOrNoWaitIsSet) {
  struct Case {
    std::uint32_t minutes;
    long long idle;
  };
  // An idle time of -1 stands for a clock that cannot tell, and with 0 minutes even a user active
  // right now is away long enough.
  for (const auto& c : {Case{5, -1}, Case{0, 0}}) {
    pool_->reset();
    shared_->running = true;
    settings(true, c.minutes);
    idle_->seconds = c.idle;
    start();
    EXPECT_TRUE(wait_for_leases(1)) << c.minutes;
    stop();
  }
  // Changed only after the last stop(), when no thread is reading the context.
  context_.idle = nullptr;
  pool_->reset();
  shared_->running = true;
  settings(true, 5);
  start();
  EXPECT_TRUE(wait_for_leases(1)) << "no clock at all";
}

TEST_F(LeaseLoop, AnAnswerWithoutAChunkObjectIsNoWork) {
  for (const char* body :
       {R"({"chunk":null})", "{}", "[]", R"({"chunk":5})", R"({"chunk":[1]})", "not json", ""}) {
    pool_->reset();
    shared_->running = true;
    pool_->fault({{"path", "^/api/lease$"}, {"status", 200}, {"body", body}, {"times", -1}});
    start();
    ASSERT_TRUE(wait_for_leases(1)) << body;
    ASSERT_TRUE(wait_for_status("waiting")) << body;
    EXPECT_EQ(status().second, "Waiting for work");
    stop();
    // A chunk wrongly made from such an answer, with its id left at 0, would be reported as failed
    // here.
    EXPECT_TRUE(pool_->requests_to("POST", "/api/chunks/0/fail").empty()) << body;
  }
}

}  // namespace
}  // namespace corvane
