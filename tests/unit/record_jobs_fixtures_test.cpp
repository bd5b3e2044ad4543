// The answers the page's My jobs tab is tested with (tests/ui/jobs_recorded.test.mjs)
// come from the real commands: this program fills the development pool with
// the jobs of tests/ui/fixtures/pool_jobs.json, submits one more job through
// the submitter, and asks my_jobs, job_detail and job_preview as the page does.
//
// Normally it checks that the committed answers are still what the commands
// answer, so the page tests cannot drift from the core. With
// CORVANE_RECORD_FIXTURES=1 it writes them anew:
//   CORVANE_RECORD_FIXTURES=1 ctest -R record_jobs_fixtures --output-on-failure
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "job_test_support.hpp"
#include "submit/submit.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DevPool;
using testing::LoggedInUser;
using testing::PageCommands;

fs::path fixtures() { return testing::source_dir() / "tests" / "ui" / "fixtures"; }

bool recording() {
  const char* value = std::getenv("CORVANE_RECORD_FIXTURES");
  return value != nullptr && std::string(value) == "1";
}

// One answer in the form the page test's command double takes.
json recorded(const CommandOutcome& outcome) {
  if (!outcome.ok) return {{"error", outcome.text}};
  return {{"value", json::parse(outcome.text)}};
}

// A project ZIP whose bytes never change (fixed entry time), so the scene's
// hash in the submitted job's record is the same at every recording.
fs::path write_project_zip(const fs::path& folder) {
  const fs::path zip = folder / "Meadow.zip";
  const std::string command =
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_STORED)\n"
      "i=zipfile.ZipInfo(\"meadow.blend\",(1980,1,1,0,0,0)); i.external_attr=0o100644<<16\n"
      "z.writestr(i,b\"BLENDER-v304 a meadow\")\n"
      "z.close()' '" +
      zip.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the project zip");
  return zip;
}

class RecordJobsFixtures : public ::testing::Test {
 protected:
  DevPool pool;
  LoggedInUser user{pool};
  PageCommands page;
  testing::TempDir user_files;

  void SetUp() override {
    const json seed = json::parse(testing::read_file(fixtures() / "pool_jobs.json"));
    user.log_in(seed["account"].get<std::string>());
    pool.call("jobs_set", {{"jobs", seed["jobs"]}});
    pool.call("submit_config", {{"owner", seed["account"]}});
    // The running animation has a real image; the finished still's "image"
    // is a JPEG, which the page must never be handed.
    pool.call("job_preview_set", {{"id", 7}, {"data", testing::latin1(testing::read_file(fixtures() / "preview.png"))}});
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12);
    pool.call("job_preview_set", {{"id", 8}, {"data", testing::latin1(jpeg)}});
  }

  // The job the user has just sent, as the pool's POST /api/jobs made it.
  std::int64_t submit_job() {
    Request request;
    request.path = write_project_zip(user_files.path()).string();
    request.name = "Meadow";
    request.frames = "1-20";
    request.chunk = 10;
    Submitter submitter;
    const fs::path staging = user.data_folder() / "staging";
    fs::create_directories(staging);
    SubmissionOutcome outcome = run_submission(submitter, request, staging);
    if (auto* error = std::get_if<Error>(&outcome)) throw std::runtime_error("submission failed: " + error->message);
    if (!std::holds_alternative<Submitted>(outcome)) throw std::runtime_error("the submission was not made");
    return std::get<Submitted>(outcome).job_id;
  }

  // The committed file, or writes it when recording.
  void compare_or_write(const std::string& name, const json& answers) {
    const fs::path file = fixtures() / name;
    if (recording()) {
      testing::write_file(file, answers.dump(2, ' ', false) + "\n");
      std::cout << "recorded " << file << "\n";
      return;
    }
    ASSERT_TRUE(fs::exists(file)) << file << " is missing; record it with CORVANE_RECORD_FIXTURES=1";
    const json committed = json::parse(testing::read_file(file), nullptr, false);
    EXPECT_EQ(committed, answers) << name
                                  << " no longer matches what the commands answer; if the change is meant, "
                                     "record again with CORVANE_RECORD_FIXTURES=1 and update the page test.\nNow:\n"
                                  << answers.dump(2);
  }
};

TEST_F(RecordJobsFixtures, TheCommittedAnswersAreWhatTheCommandsAnswerNow) {
  const std::int64_t submitted = submit_job();
  ASSERT_EQ(submitted, 101) << "the pool numbers submitted jobs from 101";

  json my_jobs = json::object();
  my_jobs["logged_in"] = recorded(page.run("my_jobs"));

  // Every job the list holds, and one the pool no longer knows.
  json details = json::object();
  for (std::int64_t id : std::vector<std::int64_t>{7, 8, 9, submitted, 99}) {
    details[std::to_string(id)] = recorded(page.run("job_detail", {{"id", id}}));
  }

  // An image, a file that is not a PNG, and no image yet.
  json previews = json::object();
  for (std::int64_t id : std::vector<std::int64_t>{7, 8, submitted}) {
    previews[std::to_string(id)] = recorded(page.run("job_preview", {{"id", id}}));
  }

  user.log_out();
  my_jobs["logged_out"] = recorded(page.run("my_jobs"));

  // What the page test relies on, whatever was recorded.
  ASSERT_TRUE(my_jobs["logged_in"].contains("value"));
  std::vector<std::int64_t> listed;
  for (const json& job : my_jobs["logged_in"]["value"]) listed.push_back(job["id"].get<std::int64_t>());
  EXPECT_EQ(listed, (std::vector<std::int64_t>{7, 8, 9, submitted}));
  EXPECT_EQ(details["99"], json({{"error", "Job not found (HTTP 404)"}}));
  EXPECT_TRUE(previews["7"]["value"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(previews["8"], json({{"value", nullptr}}));
  EXPECT_EQ(previews[std::to_string(submitted)], json({{"value", nullptr}}));
  EXPECT_EQ(my_jobs["logged_out"], json({{"error", "Not logged in."}}));

  compare_or_write("my_jobs.json", my_jobs);
  compare_or_write("job_detail.json", details);
  compare_or_write("job_preview.json", previews);
}

}  // namespace
}  // namespace corvane
