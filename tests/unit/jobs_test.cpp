/*
 * Checks the filter that picks a user's own jobs, and then the job commands as a page runs them
 * against a test pool. Each fixture test starts with alice logged in, plants jobs or a canned
 * reply in the pool, and compares the command's outcome. Several also look at the requests the
 * pool recorded, to show what was sent or that nothing was.
 */
#include "submit/jobs.hpp"

#include <gtest/gtest.h>

#include "job_test_support.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::DevPool;
using testing::LoggedInUser;
using testing::PageCommands;

// Owners are compared exactly, so "Alice" and "alice " are dropped. Entries that are no objects,
// or whose owner is missing or no string, are skipped without failing the call.
TEST(KeepOwnJobs, KeepsOnlyEntriesWhoseOwnerIsExactlyTheName) {
  const json jobs = json::parse(R"([
    {"id": 1, "owner": "alice", "name": "a", "extra": {"nested": [1, 2]}},
    {"id": 2, "owner": "bob"},
    {"id": 3, "owner": "Alice"},
    {"id": 4, "owner": "alice "},
    {"id": 5, "owner": null},
    {"id": 6, "owner": 7},
    {"id": 7},
    "alice",
    ["alice"],
    {"id": 8, "owner": "alice"},
    {"id": 9, "owner": ""}
  ])");
  EXPECT_EQ(keep_own_jobs(jobs, "alice"), json::parse(R"([
    {"id": 1, "owner": "alice", "name": "a", "extra": {"nested": [1, 2]}},
    {"id": 8, "owner": "alice"}])"));
  // An empty name matches only an owner that is the empty string (id 9); a null or missing owner
  // does not count as empty.
  EXPECT_EQ(keep_own_jobs(jobs, ""), json::parse(R"([{"id": 9, "owner": ""}])"));
  EXPECT_EQ(keep_own_jobs(json::object(), "alice"), json::array());
  EXPECT_EQ(keep_own_jobs(json(), "alice"), json::array());
}

class JobsTest : public ::testing::Test {
 protected:
  DevPool pool;
  // Built from the pool, so it must stay declared after it.
  LoggedInUser user{pool};
  PageCommands page;

  void SetUp() override { user.log_in("alice"); }

  void set_jobs(const json& jobs) { pool.call("jobs_set", {{"jobs", jobs}}); }
};

// The ids run 3, 1, so sorting the list by id would fail here.
TEST_F(JobsTest, MyJobsListsTheUsersOwnJobsInTheServersOrder) {
  set_jobs(json::parse(R"([
    {"id": 3, "owner": "alice", "name": "third", "status": "running", "chunks_done": 2},
    {"id": 2, "owner": "bob", "name": "not mine", "status": "done"},
    {"id": 1, "owner": "alice", "name": "first", "status": "done"}])"));
  EXPECT_EQ(page.answer_of("my_jobs"), json::parse(R"([
    {"id": 3, "owner": "alice", "name": "third", "status": "running", "chunks_done": 2},
    {"id": 1, "owner": "alice", "name": "first", "status": "done"}])"));
  auto sent = pool.requests_to("GET", "/api/jobs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["x-api-key"], "key-alice");
}

TEST_F(JobsTest, AListThatIsNotAnArrayIsAnEmptyList) {
  // The status is 200 each time, so the body alone decides: "{}" is JSON but no array, and the
  // last two do not parse.
  for (const char* body : {"[]", "{}", "this is not JSON", ""}) {
    pool.fault({{"method", "GET"}, {"path", "^/api/jobs$"}, {"status", 200}, {"body", body}});
    EXPECT_EQ(page.answer_of("my_jobs"), json::array()) << body;
  }
}

TEST_F(JobsTest, AccountChangesCountAtTheNextCall) {
  set_jobs(json::parse(R"([{"id": 1, "owner": "alice"}, {"id": 2, "owner": "bob"}])"));
  EXPECT_EQ(page.answer_of("my_jobs").size(), 1u);
  // The same page object goes on, so a name or key kept from the first call would show up as
  // alice's list.
  user.log_in("bob");
  EXPECT_EQ(page.answer_of("my_jobs"), json::parse(R"([{"id": 2, "owner": "bob"}])"));
}

// The job belongs to someone else, so the owner filter of the list must not apply to a single job.
TEST_F(JobsTest, JobDetailPassesTheServersJobOnUnchangedWithTheSignedId) {
  const json job = json::parse(R"({"id": -5, "owner": "someone else", "status": "running",
                                   "chunks": [{"n": 1, "state": "done"}], "ratio": 0.25})");
  set_jobs(json::array({job}));
  EXPECT_EQ(page.answer_of("job_detail", {{"id", -5}}), job);
  EXPECT_EQ(pool.requests_to("GET", "/api/jobs/-5").size(), 1u);
}

TEST_F(JobsTest, JobDetailOfAnUnknownJobIsTheServersError) {
  const CommandOutcome outcome = page.run("job_detail", {{"id", 404}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "Job not found (HTTP 404)");
}

TEST_F(JobsTest, JobActionPostsAnEmptyObjectAndAnswersNull) {
  set_jobs(json::parse(R"([{"id": 42, "owner": "alice", "status": "running"}])"));
  for (const char* action : {"cancel", "retry", "delete"}) {
    // The pattern has no end anchor and so fits all three actions. The body is not JSON, which
    // shows that a successful reply's text is ignored.
    pool.fault({{"method", "POST"}, {"path", "^/api/jobs/42/"}, {"status", 200}, {"body", "whatever it says"}});
    const CommandOutcome outcome = page.run("job_action", {{"id", 42}, {"action", action}});
    EXPECT_TRUE(outcome.ok) << action << ": " << outcome.text;
    EXPECT_EQ(outcome.text, "null");
    auto sent = pool.requests_to("POST", std::string("/api/jobs/42/") + action);
    ASSERT_EQ(sent.size(), 1u) << action;
    EXPECT_EQ(sent[0]["body"], "{}");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  }
}

// The refusal reads the same after logging out, so the word is checked before the key.
// "retry/../delete" must be refused whole, since as part of a path it could resolve to another
// action.
TEST_F(JobsTest, ActionWordsOtherThanTheThreeAreRefusedBeforeAnyRequest) {
  for (bool logged_in : {true, false}) {
    if (!logged_in) user.log_out();
    for (const char* action : {"Retry", "retry ", " cancel", "DELETE", "", "pause", "retry/../delete"}) {
      const CommandOutcome outcome = page.run("job_action", {{"id", 42}, {"action", action}});
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.text, "unknown action") << "'" << action << "'";
    }
  }
  EXPECT_EQ(pool.requests().size(), 0u);
}

TEST_F(JobsTest, EveryJobCommandNeedsAStoredKey) {
  user.log_out();
  // The action here has to be a known word; otherwise "unknown action" would come before the
  // missing key.
  const std::vector<std::pair<std::string, json>> calls = {
      {"my_jobs", json::object()},
      {"job_detail", {{"id", 1}}},
      {"job_action", {{"id", 1}, {"action", "retry"}}},
      {"job_preview", {{"id", 1}}},
  };
  for (const auto& [name, args] : calls) {
    const CommandOutcome outcome = page.run(name, args);
    EXPECT_FALSE(outcome.ok) << name;
    EXPECT_EQ(outcome.text, "Not logged in.") << name;
  }
  EXPECT_EQ(pool.requests().size(), 0u);
}

// A JSON body gives its "detail" as the message, while a plain text body is the message itself;
// the status follows in both.
TEST_F(JobsTest, ServerFailuresAreReportedInTheClientsForm) {
  pool.fault({{"path", "^/api/jobs$"}, {"status", 500}, {"body", R"({"detail": "database is down"})"}});
  CommandOutcome outcome = page.run("my_jobs");
  EXPECT_EQ(outcome.text, "database is down (HTTP 500)");

  pool.fault({{"path", "^/api/jobs/7/retry$"}, {"status", 409}, {"body", "job is running"}});
  outcome = page.run("job_action", {{"id", 7}, {"action", "retry"}});
  EXPECT_EQ(outcome.text, "job is running (HTTP 409)");
}

}  // namespace
}  // namespace corvane
