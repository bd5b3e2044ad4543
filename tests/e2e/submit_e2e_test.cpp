// Whole submissions with the real Blender against the development pool: scenes
// made by Blender itself, collected, uploaded without duplicates and queued;
// and one full loop in which this program's own worker renders the tiles of a
// submitted still.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/submit/submit_support.hpp"
#include "support/pool_suite.hpp"
#include "platform/child_process.hpp"
#include "worker/worker.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::snapshot;
using testing::source_dir;
using testing::SubmitEnvironment;
using testing::TempDir;
using testing::wait_for_stage;
using testing::wait_until_finished;

// One Blender run writes the scenes that the tests of this suite share, so a test that needs to
// alter a scene works on its own copy. A test builds a request, lets submit() take it to its end
// state, and then judges the outcome from the requests and queue the pool recorded, not just from
// the submitter's own text.
class SubmitE2ETest : public testing::PoolSuite {
 protected:
  static void SetUpTestSuite() {
    PoolSuite::SetUpTestSuite();
    scenes_ = new TempDir;
    ChildProcessOptions make;
    make.program = "/usr/bin/blender";
    make.arguments = {"-b", "--factory-startup", "--python",
                      (source_dir() / "tests/fixtures/submit/make_scenes.py").string(), "--",
                      scenes_->path().string()};
    auto made = run_child_process(make);
    // The script's own marker in the output is checked because Blender can exit normally even when
    // a script given with --python raised an exception.
    ASSERT_TRUE(made && made->standard_output.find("SCENES READY") != std::string::npos);
  }
  static void TearDownTestSuite() {
    delete scenes_;
    PoolSuite::TearDownTestSuite();
  }
  void SetUp() override {
    PoolSuite::SetUp();
    // The snapshot holds a write time for each file beside its other value, so even a rewrite with
    // equal bytes can show up as a change.
    user_files_ = snapshot(scenes_->path());
  }
  // This runs after a failed ASSERT in the test body too, so a submission that broke off halfway
  // is held to the same rule.
  void TearDown() override {
    EXPECT_EQ(snapshot(scenes_->path()), user_files_) << "the user's own files must not change";
  }

  fs::path scene(const std::string& name) const { return scenes_->path() / name; }

  // A refused start is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value; the wait follows either way.
  SubmitState submit(const Request& request) {
    EXPECT_TRUE(submit_start(submitter_, request));
    return wait_until_finished(*submitter_);
  }

  // The count covers the pool's whole record, so a test that submits twice must note the number
  // before the second round and compare the difference.
  std::size_t puts() {
    std::size_t n = 0;
    for (auto& request : pool_->requests()) n += request["method"] == "PUT";
    return n;
  }

  // Static because the suite's setup runs before a fixture object exists.
  static TempDir* scenes_;
  std::map<std::string, std::pair<std::string, fs::file_time_type>> user_files_;
  // GoogleTest builds a new fixture for each test, so a submission's state cannot leak from one
  // test into the next.
  std::shared_ptr<Submitter> submitter_ = std::make_shared<Submitter>();
};
TempDir* SubmitE2ETest::scenes_ = nullptr;

TEST_F(SubmitE2ETest, PackedTextureGoesUpAsOneBlob) {
  SubmitEnvironment env(*pool_);
  auto request = testing::animation_request(scene("packed/scene.blend"), "1-5");
  // The blanks at both ends must be gone from the job's name, while the one between the words
  // stays.
  request.name = "  Wood cube ";
  const SubmitState done = submit(request);
  ASSERT_EQ(done.state, "done") << done.text;
  // Five frames at two per chunk make three chunks: 1-2, 3-4 and 5 alone.
  EXPECT_EQ(done.text, "Job " + std::to_string(*done.job_id) +
                           " queued: 3 chunks. Saved in Blender 3.4.1, so workers need that version or newer.");
  EXPECT_EQ(done.progress, 1.0);
  // A scene with no outside files skips the project route entirely: no file list is sent, just one
  // blob offer.
  EXPECT_TRUE(pool_->requests_to("POST", "/api/projects/files").empty());
  const auto offer = pool_->requests_to("POST", "/api/blobs/uploads");
  ASSERT_EQ(offer.size(), 1u);
  // The raw text is compared, so this also fixes "kind" as the first key of the body, which
  // parsing would hide.
  EXPECT_TRUE(offer[0]["body"].get<std::string>().starts_with(R"({"kind":"blend",)"));
  EXPECT_EQ(puts(), 1u);
  const auto job = pool_->requests_to("POST", "/api/jobs");
  ASSERT_EQ(job.size(), 1u);
  const json body = json::parse(job[0]["body"].get<std::string>());
  EXPECT_EQ(body["name"], "Wood cube");
  EXPECT_EQ(body["frames_per_chunk"], 2);
  // The job must point at the very content that was offered, or workers would fetch something
  // else.
  EXPECT_EQ(body["blend_sha"], json::parse(offer[0]["body"].get<std::string>())["sha256"]);
}

// Alone, the scene reaches the pool as content only (workers store it under
// its hash), so a name workers could not use on a file is no reason to refuse.
TEST_F(SubmitE2ETest, ASceneThatGoesUpAloneIsNotRefusedForItsName) {
  SubmitEnvironment env(*pool_);
  TempDir own;
  // The rename below needs a private copy; done on the shared scene it would fail the snapshot
  // check and break later tests.
  fs::copy(scene("packed"), own.path(), fs::copy_options::recursive);
  // A colon is not allowed in Windows file names, so a worker there could not store a file called
  // this.
  const fs::path take = own.path() / "take:2.blend";
  fs::rename(own.path() / "scene.blend", take);
  const SubmitState done = submit(testing::animation_request(take, "1"));
  ASSERT_EQ(done.state, "done") << done.text;
  EXPECT_TRUE(pool_->requests_to("POST", "/api/projects/files").empty());
  const auto offer = pool_->requests_to("POST", "/api/blobs/uploads");
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_TRUE(offer[0]["body"].get<std::string>().starts_with(R"({"kind":"blend",)"));
  const auto job = pool_->requests_to("POST", "/api/jobs");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(json::parse(job[0]["body"].get<std::string>())["name"], "take:2");
  EXPECT_EQ(pool_->call("worker_state")["queue"].size(), 1u);
}

// The empty frame text leaves the range to the scene, which the final message has to say.
TEST_F(SubmitE2ETest, SequenceGoesUpFileByFileEachContentOnce) {
  SubmitEnvironment env(*pool_);
  const auto request = testing::animation_request(scene("sequence/shot.blend"), "");
  SubmitState done = submit(request);
  ASSERT_EQ(done.state, "done") << done.text;
  EXPECT_NE(done.text.find("the frame range is read from the scene"), std::string::npos) << done.text;
  // Four files, two of them equal: three contents sent.
  EXPECT_EQ(puts(), 3u);
  const auto assembled = pool_->requests_to("POST", "/api/projects");
  ASSERT_EQ(assembled.size(), 1u);
  const json files = json::parse(assembled[0]["body"].get<std::string>())["files"];
  ASSERT_EQ(files.size(), 4u);
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file["path"]);
  // The order matters as well as the names: the checks below address frame_0002 and frame_0003 as
  // entries 1 and 2.
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/001/frame_0001.png", "assets/001/frame_0002.png",
                                             "assets/001/frame_0003.png", "shot.blend"}));
  // Of two equal files just the first carries an upload; the second repeats the hash, and the pool
  // can match them by it.
  EXPECT_TRUE(files[1].contains("upload_id"));
  EXPECT_EQ(files[2]["sha256"], files[1]["sha256"]);
  EXPECT_FALSE(files[2].contains("upload_id")) << "the equal file rides on the first one";

  // The same project again (the pool keeps its blobs): only the collected
  // .blend goes out, as Blender writes it anew with other bytes every time.
  const auto before = puts();
  done = submit(request);
  ASSERT_EQ(done.state, "done") << done.text;
  EXPECT_EQ(puts(), before + 1);
}

TEST_F(SubmitE2ETest, PoolWithoutProjectUploadsGetsOneZip) {
  SubmitEnvironment env(*pool_);
  // Status 405 on the project route stands for a pool that does not offer it; the submission must
  // fall back to a ZIP instead of failing.
  pool_->call("submit_config", {{"projects", 405}});
  const SubmitState done = submit(testing::animation_request(scene("sequence/shot.blend"), "1"));
  ASSERT_EQ(done.state, "done") << done.text;
  const auto offer = pool_->requests_to("POST", "/api/blobs/uploads");
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_TRUE(offer[0]["body"].get<std::string>().starts_with(R"({"kind":"zip",)"));
  const json chunks = pool_->call("worker_state")["queue"];
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["blob_kind"], "zip");
  // Inside a ZIP the hash alone does not say which scene to open, so the chunk has to name it.
  EXPECT_EQ(chunks[0]["blob_main"], "shot.blend");
}

TEST_F(SubmitE2ETest, MissingTextureAnsweredNoThenYes) {
  SubmitEnvironment env(*pool_);
  const auto request = testing::animation_request(scene("missing/scene.blend"), "1");
  // Both answers go through one submitter, so the second round also shows that a "no" leaves it
  // ready for a new start.
  for (bool go : {false, true}) {
    // Clearing the pool's record makes the counts below speak for this round alone.
    pool_->reset();
    ASSERT_TRUE(submit_start(submitter_, request));
    // Waiting for "error" too ends the wait early when collecting fails, and the assertion then
    // prints the reason.
    const SubmitState asking = wait_for_stage(*submitter_, {"missing", "error"});
    ASSERT_EQ(asking.state, "missing") << asking.text;
    EXPECT_EQ(asking.missing, (std::vector<std::string>{"wood.png (used by image 'Wood')"}));
    testing::decide(*submitter_, go);
    const SubmitState finished = wait_until_finished(*submitter_);
    if (!go) {
      // Declining is not a failure: the submitter goes back to "idle", not to "error".
      EXPECT_EQ(finished.state, "idle");
      EXPECT_TRUE(pool_->requests().empty()) << "nothing sent";
    } else {
      EXPECT_EQ(finished.state, "done") << finished.text;
      EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 1u);
    }
  }
}

TEST_F(SubmitE2ETest, ProjectZipChosenDirectlyAndASecondStartWhileOneRuns) {
  SubmitEnvironment env(*pool_);
  // The slowed upload keeps the first submission busy long enough for the second start to meet it.
  pool_->fault({{"method", "PUT"}, {"delay", 2}});
  TempDir own;
  const fs::path zip = own.path() / "project.zip";
  // Changing into the folder first puts scene.blend at the top of the ZIP, without the folders
  // that lead to it.
  ASSERT_EQ(std::system(("cd '" + scene("still").string() + "' && python3 -m zipfile -c '" + zip.string() +
                         "' scene.blend")
                            .c_str()),
            0);
  auto request = testing::animation_request(zip, "1");
  ASSERT_TRUE(submit_start(submitter_, request));
  auto second = submit_start(submitter_, request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a submission is already running");
  // The refused start must leave the running submission undisturbed: it still finishes, with one
  // upload and one job in total.
  const SubmitState done = wait_until_finished(*submitter_);
  ASSERT_EQ(done.state, "done") << done.text;
  EXPECT_FALSE(fs::exists(env.home() / "scripts")) << "Blender was not started for a ZIP";
  EXPECT_EQ(pool_->requests_to("POST", "/api/blobs/uploads").size(), 1u);
  EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 1u);
}

TEST_F(SubmitE2ETest, StillInTilesIsRenderedByTheWorker) {
  SubmitEnvironment env(*pool_);
  Request request = testing::animation_request(scene("still/scene.blend"), "");
  request.still = true;
  request.tiles = "2x2";
  request.frame = 1;
  const SubmitState done = submit(request);
  ASSERT_EQ(done.state, "done") << done.text;
  // A 2x2 grid of one frame gives four chunks, one per tile.
  EXPECT_EQ(pool_->call("worker_state")["queue"].size(), 4u);

  Settings settings = load_settings();
  // Score, Blender version and GPU choice are filled in together, as a finished speed test would
  // leave them, so the worker can turn to the tiles.
  settings.use_gpu = false;
  settings.score = 1.0;
  settings.bench_blender = "Blender 3.4.1";
  settings.bench_gpu = false;
  save_settings(settings);
  auto shared = new_shared(settings);
  WorkerConfig config;
  // Short retry waits keep a passing error from eating up the five minutes below.
  config.timings.backoff_first_seconds = 1;
  config.timings.backoff_max_seconds = 1;
  config.timings.monitor_poll = std::chrono::milliseconds(100);
  spawn_worker(shared, config);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  json completed;
  // Running out of time does not fail here: the worker has to be stopped first, and the count is
  // asserted after that.
  while (std::chrono::steady_clock::now() < end) {
    completed = pool_->call("worker_state")["completed"];
    if (completed.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  shared->running = false;
  // Up to 600 waits of 50 ms give the worker thread 30 seconds to leave before the test's folders
  // go away.
  for (int i = 0; i < 600 && shared->loop_alive.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(completed.size(), 4u) << pool_->call("worker_state").dump();
  std::vector<std::string> names;
  for (const auto& chunk : completed)
    for (const auto& [name, size] : chunk["files"].items()) {
      names.push_back(name);
      EXPECT_GT(size.get<int>(), 0);
    }
  // Tiles may finish in any order, so the names are sorted. Four chunks with a meta.json and one
  // picture each make eight names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "meta.json", "meta.json", "meta.json", "tile_000.png",
                                             "tile_001.png", "tile_002.png", "tile_003.png"}));
}

}  // namespace
}  // namespace corvane
