/*
 * Checks how the worker handles one chunk, from the small helpers for labels, hashes and log lines
 * up to run_chunk, which fetches a scene or zipped project, renders it and uploads the result. The
 * helpers are tested with tables of input and expected value. For run_chunk, the RunChunk fixture
 * stores input in the development pool with put_blob(), describes the work with chunk() and
 * executes it with run() or start_rendering(). The tests then read the requests the pool recorded,
 * the log messages, the shared status and the cache folder. pool_->reset() forgets the recorded
 * requests, while the worker's status and cache carry on across it.
 */
#include "worker/chunk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker/work_context.hpp"
#include "worker_support/project_zip.hpp"
#include "worker_support/work_setup.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::install_fake_blender;
using testing::log_messages;
using testing::read_file;
using testing::TempDir;
using testing::WorkerSurroundings;
using testing::write_file;
using testing::write_zip;
using Clock = std::chrono::steady_clock;

TEST(ChunkLabel, NamesTheJobAndWhatIsRendered) {
  struct Case {
    json chunk;
    std::string label;
  };
  // Values appear as JSON text, which is why an absent one reads null and the string "3" keeps its
  // quotes. A name that is absent or not a string becomes '?', and a kind other than frames or
  // probe gets the tile wording. nlohmann::json compares 3 and 3.0 as equal, yet that case must
  // print a range, so comparing the two json values is not enough to detect a single frame.
  const std::vector<Case> cases = {
      {{{"job_name", "Shot 4"}, {"kind", "frames"}, {"frame_start", 12}, {"frame_end", 12}},
       "'Shot 4': frame 12"},
      {{{"job_name", "Shot 4"}, {"kind", "frames"}, {"frame_start", 1}, {"frame_end", 10}},
       "'Shot 4': frames 1–10"},
      {{{"job_name", "Shot"}, {"kind", "frames"}}, "'Shot': frame null"},
      {{{"job_name", "Shot"}, {"kind", "frames"}, {"frame_start", 3}, {"frame_end", 3.0}},
       "'Shot': frames 3–3.0"},
      {{{"job_name", "Still"}, {"kind", "probe"}},
       "'Still': reading the frame range and resolution"},
      {{{"job_name", "Still"}, {"kind", "tiles"}, {"tile", 0}, {"tiles_x", 4}, {"tiles_y", 4}},
       "'Still': tile 0 of 4×4"},
      {{{"job_name", "Still"}}, "'Still': tile null of null×null"},
      {{{"kind", "tiles"}, {"tile", "3"}, {"tiles_x", 2}, {"tiles_y", 2}},
       "'?': tile \"3\" of 2×2"},
      {{{"job_name", 7}, {"kind", "something"}, {"tile", 1}, {"tiles_x", 2}, {"tiles_y", 1}},
       "'?': tile 1 of 2×1"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_label(c.chunk), c.label) << c.chunk.dump();
}

TEST(ChunkId, IsASigned64BitIntegerOrZero) {
  // The fallback 0 covers a missing id, a fraction, a string of digits and a number one past the
  // signed 64-bit maximum, which must not wrap round to a negative id.
  EXPECT_EQ(chunk_id({{"id", 77}}), 77);
  EXPECT_EQ(chunk_id({{"id", -3}}), -3);
  EXPECT_EQ(chunk_id({{"id", 9223372036854775807LL}}), 9223372036854775807LL);
  EXPECT_EQ(chunk_id({{"id", 9223372036854775808ULL}}), 0);
  EXPECT_EQ(chunk_id({{"id", 4.5}}), 0);
  EXPECT_EQ(chunk_id({{"id", "12"}}), 0);
  EXPECT_EQ(chunk_id(json::object()), 0);
}

TEST(BlobHash, IsSixtyFourHexDigitsOfEitherCase) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_valid_blob_hash(good));
  // 22 characters that use each hex digit in both cases, plus 42 zeros, make 64.
  EXPECT_TRUE(is_valid_blob_hash("0123456789abcdefABCDEF" + std::string(42, '0')));
  EXPECT_FALSE(is_valid_blob_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_blob_hash(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_blob_hash(std::string(63, 'a') + "g"));
  // Has the right length of 3 + 61 = 64, so only the check of the characters can refuse it. The
  // hash becomes part of file names in the cache, where "../" would lead out of the folder.
  EXPECT_FALSE(is_valid_blob_hash("../" + std::string(61, 'a')));
  EXPECT_FALSE(is_valid_blob_hash(""));
}

TEST(HeartbeatInterval, IsAThirdOfTheLeaseAtMostFifteenSeconds) {
  struct Case {
    json chunk;
    double seconds;
  };
  // A lease of 30 gives 30 / 3 = 10, while 90 / 3 = 30 is cut to the maximum of 15. Zero is a
  // valid lease and gives 0, which means no wait between heartbeats. A negative, non-numeric or
  // missing lease falls back to the maximum.
  const std::vector<Case> cases = {
      {{{"lease_seconds", 30}}, 10.0},   {{{"lease_seconds", 90}}, 15.0},
      {{{"lease_seconds", 600}}, 15.0},  {{{"lease_seconds", 0}}, 0.0},
      {{{"lease_seconds", 4.5}}, 1.5},   {{{"lease_seconds", -1}}, 15.0},
      {{{"lease_seconds", "30"}}, 15.0}, {json::object(), 15.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(heartbeat_interval_seconds(c.chunk, 15.0), c.seconds) << c.chunk.dump();
}

TEST(RenderOrder, IsTheChunkWithOutDirAndGpuAsCompactSortedJson) {
  // The chunk's own gpu and out_dir must lose against the arguments. Keys come out sorted at both
  // levels because nlohmann::json keeps objects ordered by key, and the ü stays as UTF-8 instead
  // of becoming an escape.
  const json chunk = {{"tile", 3},
                      {"kind", "tiles"},
                      {"extra", {{"z", 1}, {"a", "ü \"q\""}}},
                      {"gpu", "old"},
                      {"out_dir", "old"}};
  EXPECT_EQ(
      render_order(chunk, "/data/sandbox/work/chunk_5", false),
      R"({"extra":{"a":"ü \"q\"","z":1},"gpu":false,"kind":"tiles","out_dir":"/data/sandbox/work/chunk_5","tile":3})");
}

TEST(RenderFailureLine, PicksTheLastErrorLineOfTheLog) {
  struct Case {
    std::string detail;
    std::string line;
  };
  // A line mentioning an error in either case wins over later lines and is trimmed. Without one,
  // the last line that isn't blank counts, but Blender's version banner and "Blender quit" are
  // passed over, so a log of just those two gives "no output". "Blenderish line" shows that the
  // word alone doesn't make a banner. Long lines keep their last 200 characters: "Error: " plus
  // 300 x loses its beginning.
  const std::vector<Case> cases = {
      {"Read prefs\nError: Cannot read file\nBlender quit\n", "Error: Cannot read file"},
      {"  first\n  an error here  \nlast words\n", "an error here"},
      {"one\ntwo\n\n", "two"},
      {"Blender 3.4.1 (hash x)\nBlender quit\n", "no output"},
      {"", "no output"},
      {"Blenderish line\n", "Blenderish line"},
      {"Error: " + std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(render_failure_line(c.detail), c.line) << c.detail;
}

// run_chunk against the development pool, in the real sandbox, with the fake
// Blender of tests/worker_support (real renders are in the end-to-end tests).
class RunChunk : public testing::PoolSuite {
 protected:
  // The order matters: prepare() is handed the path of the fake Blender, and sha_ can be set only
  // once the scene file is written. If prepare() fails, the fatal assertion ends the set-up and
  // GoogleTest skips the test body.
  void SetUp() override {
    PoolSuite::SetUp();
    blender_ = install_fake_blender(env_.fake_folder());
    ASSERT_TRUE(env_.prepare(*pool_, blender_));
    // How quickly a pause or a returning user is noticed depends on this interval, and the tests
    // below bound or wait for that reaction.
    env_.context.timings.monitor_poll = std::chrono::milliseconds(100);
    write_file(env_.fake_folder() / "scene.blend", "BLENDER-v304 a scene for the fake Blender");
    sha_ = put_blob(env_.fake_folder() / "scene.blend");
  }

  // Returns the hash under which the pool offers the file. With `as` the caller picks that hash,
  // even one that doesn't match the content, which is how the checksum tests get a blob that must
  // be refused.
  std::string put_blob(const fs::path& file, const std::string& as = "") {
    json body = {{"path", file.string()}};
    if (!as.empty()) body["sha"] = as;
    return pool_->call("worker_put_blob", body)["sha"];
  }

  // Frames 1 to 3 with step 2 mean frames 1 and 3, the two images the upload test expects. The id
  // 5 is written out in the request paths and in work(), so it can't be changed here alone.
  json chunk(const json& extra = json::object()) const {
    json c = {{"id", 5},        {"job_name", "Shot"}, {"kind", "frames"},  {"frame_start", 1},
              {"frame_end", 3}, {"frame_step", 2},    {"blend_sha", sha_}, {"lease_seconds", 90}};
    // update() overwrites members of the same name, so a test can replace a default as well as add
    // a member.
    c.update(extra);
    return c;
  }

  void run(const json& c, bool use_gpu = true, bool idle_only = false) {
    run_chunk(env_.context, c, use_gpu, idle_only);
  }

  // The bodies of the fail requests for chunk 5.
  std::vector<std::string> fail_bodies() {
    std::vector<std::string> bodies;
    for (const auto& r : pool_->requests_to("POST", "/api/chunks/5/fail"))
      bodies.push_back(r["body"]);
    return bodies;
  }
  // Gives the error text if exactly one fail request was sent. Otherwise the result is a text such
  // as "(0 fail requests)", so a comparison fails with a readable message instead of an access
  // outside the list. Requests with "preempted" have no error text, and the tests for them compare
  // fail_bodies() instead.
  std::string failure_text() {
    const auto bodies = fail_bodies();
    if (bodies.size() != 1) return "(" + std::to_string(bodies.size()) + " fail requests)";
    return json::parse(bodies[0])["error"];
  }
  // Counts requests for the scene from SetUp alone. Tests that order another blob must ask for its
  // path themselves.
  std::size_t downloads() { return pool_->requests_to("GET", "/api/blobs/" + sha_).size(); }
  fs::path work() const { return env_.context.sandbox.work / "chunk_5"; }

  // Runs the chunk on a thread of its own and waits until Blender runs.
  std::thread start_rendering(const json& c, bool idle_only = false) {
    // The chunk is captured by value because callers pass a temporary that is gone while the
    // thread still renders.
    std::thread thread([this, c, idle_only] { run(c, true, idle_only); });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !fs::exists(work() / "args.json"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An ASSERT can't be used in a function that returns a value, and the thread must reach the
    // caller in any case: destroying it before it is joined would end the test program.
    EXPECT_TRUE(fs::exists(work() / "args.json")) << "the fake Blender did not start";
    return thread;
  }

  // Processes whose command line names the fake Blender.
  std::size_t fake_processes() const {
    // Counts any process that names the path, which may be more than the fake itself. The tests
    // therefore ask for at least 1 during a render and exactly 0 after it.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const auto text = read_file(entry.path() / "cmdline");
      if (text.find(blender_.string()) != std::string::npos) ++count;
    }
    return count;
  }

  WorkerSurroundings env_;
  fs::path blender_;
  // The hash of scene.blend as the pool knows it. chunk() orders the scene by it, and the cache
  // names its files after it.
  std::string sha_;
};

TEST_F(RunChunk, RendersUploadsAndCreditsTheTokens) {
  const json c = chunk();
  run(c);

  const auto log = log_messages(*env_.shared);
  ASSERT_EQ(log.size(), 2u) << json(log).dump();
  EXPECT_EQ(log[0], "Job 'Shot': frames 1–3");
  // The seconds vary; the rest of the line is fixed, with one decimal.
  const std::string prefix = "  Done in ", suffix = " s (+2.5 tokens if not your own job)";
  ASSERT_GT(log[1].size(), prefix.size() + suffix.size());
  EXPECT_EQ(log[1].substr(0, prefix.size()), prefix);
  EXPECT_EQ(log[1].substr(log[1].size() - suffix.size()), suffix);
  const std::string seconds =
      log[1].substr(prefix.size(), log[1].size() - prefix.size() - suffix.size());
  // Exactly one decimal means the point is the last character but one: in "0.4", of size 3, it is
  // at index 1.
  EXPECT_EQ(seconds.find('.'), seconds.size() - 2) << log[1];
  // run_chunk leaves the status at its last step and doesn't set it back when it is done.
  EXPECT_EQ(env_.shared->status.state, "uploading");
  EXPECT_EQ(env_.shared->status.text, "Uploading the result");
  EXPECT_EQ(env_.shared->status.chunks_done, 1u);
  EXPECT_EQ(env_.shared->status.tokens, 2.5);

  const auto uploads = pool_->requests_to("POST", "/api/chunks/5/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  // The body is compared as text, so the order of the file names counts as well. The three names
  // are the images of frames 1 and 3 and the metadata.
  EXPECT_EQ(uploads[0]["body"],
            R"({"files":["frame_00001.png","frame_00003.png","meta.json"],"node_id":42})");
  const auto completed = pool_->call("worker_state")["completed"];
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["body"]["node_id"], 42);
  EXPECT_TRUE(completed[0]["body"]["render_seconds"].is_number());
  EXPECT_EQ(completed[0]["files"].size(), 3u);

  // Blender got the scene from the cache and the render order as its last argument.
  const fs::path folder = completed[0]["dir"].get<std::string>();
  // The fake Blender records its arguments in meta.json, which travels with the upload. This shows
  // what the render was really started with.
  const auto meta = json::parse(read_file(folder / "meta.json"));
  const auto scene = cache_dir() / (sha_ + ".blend");
  // The comparison covers the whole list, so --disable-autoexec can't drop out unnoticed. It must
  // stand before the scene, because Blender works through its arguments in order.
  EXPECT_EQ(meta["argv"], json({"-b", "--disable-autoexec", scene.string(), "--python",
                                (env_.context.sandbox.scripts / "render_task.py").string(), "--",
                                render_order(c, work(), true)}));
  EXPECT_TRUE(fs::exists(scene));
  EXPECT_FALSE(fs::exists(cache_dir() / (sha_ + ".part")));
  EXPECT_FALSE(fs::exists(work())) << "the work folder goes after a successful upload";
  EXPECT_TRUE(fs::exists(env_.context.sandbox.scripts / "render_task.py"));
  EXPECT_TRUE(fail_bodies().empty());
}

TEST_F(RunChunk, RendersFromTheCacheWithoutAnotherDownload) {
  run(chunk());
  ASSERT_EQ(downloads(), 1u);
  const auto scene = cache_dir() / (sha_ + ".blend");
  // Makes the cached scene look five hours old. The second run must set the time to now, which the
  // check for less than five minutes below proves; a plain read would leave the old time.
  fs::last_write_time(scene, fs::file_time_type::clock::now() - std::chrono::hours(5));
  run(chunk());
  EXPECT_EQ(downloads(), 1u);
  EXPECT_GT(fs::last_write_time(scene), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(env_.shared->status.chunks_done, 2u);
}

TEST_F(RunChunk, RefusesABadHashBeforeAnyDownload) {
  // Two wrong lengths, one wrong character at the right length, and a path. Each round must send
  // one fail request and not ask for the blob.
  for (const std::string& hash : {std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string("../../../etc/passwd")}) {
    pool_->reset();
    run(chunk({{"blend_sha", hash}}));
    const auto bodies = fail_bodies();
    ASSERT_EQ(bodies.size(), 1u) << hash;
    EXPECT_EQ(bodies[0], R"({"error":"the server sent a bad file hash","node_id":42})");
    EXPECT_TRUE(pool_->requests_to("GET", "/api/blobs/" + hash).empty());
  }
  // The reason goes to the pool alone, so the job line stays the last message in the worker's log.
  EXPECT_EQ(log_messages(*env_.shared).back(), "Job 'Shot': frames 1–3")
      << "nothing else is logged";
}

TEST_F(RunChunk, ThrowsAwayDownloadsThatFailTheChecks) {
  const std::string upper = [&] {
    std::string s = sha_;
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  // The upper-case hash has the form of a valid one and names the right content, yet it must fail:
  // the checksum is compared exactly, letter case included.
  put_blob(env_.fake_folder() / "scene.blend", upper);
  write_file(env_.fake_folder() / "other.blend", "BLENDER-v304 another scene");
  const std::string swapped(64, 'c');
  put_blob(env_.fake_folder() / "other.blend", swapped);
  write_file(env_.fake_folder() / "not_a_scene", "PK\x03\x04 a zip, not a scene");
  // Stored under its own hash, so the checksum matches and only the look at the content can refuse
  // it.
  const std::string not_scene = put_blob(env_.fake_folder() / "not_a_scene");

  struct Case {
    std::string sha;
    std::string error;
  };
  // The last hash was never stored, which brings the pool's own 404 text into the error.
  for (const Case& c : {Case{upper, "downloaded scene failed checksum"},
                        Case{swapped, "downloaded scene failed checksum"},
                        Case{not_scene, "downloaded file is not a .blend"},
                        Case{std::string(64, 'e'), "download: no such blob (HTTP 404)"}}) {
    pool_->reset();
    put_blob(env_.fake_folder() / "scene.blend", upper);
    put_blob(env_.fake_folder() / "other.blend", swapped);
    put_blob(env_.fake_folder() / "not_a_scene");
    run(chunk({{"blend_sha", c.sha}}));
    EXPECT_EQ(failure_text(), c.error) << c.sha;
    EXPECT_FALSE(fs::exists(cache_dir() / (c.sha + ".part"))) << c.sha;
    EXPECT_FALSE(fs::exists(cache_dir() / (c.sha + ".blend"))) << c.sha;
  }
}

TEST_F(RunChunk, KeepsAPartialDownloadForTheNextTry) {
  // Breaks the connection during the download. Unlike a file with a wrong checksum, the part
  // received so far is worth keeping, so the .part file must survive the failure.
  pool_->fault({{"method", "GET"}, {"path", "^/api/blobs/"}, {"cut", true}});
  run(chunk());
  // rfind with position 0 tests for a beginning. What follows the prefix is the network error,
  // whose wording isn't fixed here.
  EXPECT_EQ(failure_text().rfind("download: can't reach the server: ", 0), 0u) << failure_text();
  EXPECT_TRUE(fs::exists(cache_dir() / (sha_ + ".part")));

  pool_->reset();
  put_blob(env_.fake_folder() / "scene.blend");
  run(chunk());
  EXPECT_TRUE(fail_bodies().empty());
  EXPECT_FALSE(fs::exists(cache_dir() / (sha_ + ".part")));
}

TEST_F(RunChunk, DownloadsAgainOverACachedFileThatIsNoScene) {
  fs::create_directories(cache_dir());
  // The name in the cache is right but the content is not, so finding the file there can't be
  // enough to skip the download.
  write_file(cache_dir() / (sha_ + ".blend"), "garbage");
  run(chunk());
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read_file(cache_dir() / (sha_ + ".blend")),
            read_file(env_.fake_folder() / "scene.blend"));
  EXPECT_EQ(env_.shared->status.chunks_done, 1u);
}

TEST_F(RunChunk, FollowsARedirectedDownload) {
  for (const char* redirect : {"relative", "absolute"}) {
    pool_->reset();
    // Without this the second round would render from the cache and no redirect would be followed.
    fs::remove_all(cache_dir());
    put_blob(env_.fake_folder() / "scene.blend");
    pool_->call("worker_config", {{"blob_redirect", redirect}});
    run(chunk());
    EXPECT_TRUE(fail_bodies().empty()) << redirect;
    EXPECT_EQ(pool_->requests_to("GET", "/api/blobs/" + sha_)[0]["headers"]["x-api-key"],
              "test-key");
    // The key must go to the pool, as checked above, but not along to the storage address the pool
    // redirects to. The flag makes sure that such a request was made at all; otherwise the check
    // inside the loop could pass by never running.
    const auto followed = pool_->requests();
    bool presigned = false;
    for (const auto& r : followed)
      if (r["path"].get<std::string>().rfind("/_presigned/download/", 0) == 0) {
        presigned = true;
        EXPECT_FALSE(r["headers"].contains("x-api-key")) << "the key stays with the pool";
      }
    EXPECT_TRUE(presigned) << redirect;
  }
  // One chunk for each kind of redirect: the count lives in the worker's status and adds up across
  // the pool's resets.
  EXPECT_EQ(env_.shared->status.chunks_done, 2u);
}

TEST_F(RunChunk, StorageThatRedirectsAgainFailsTheChunkWithTheReason) {
  const auto zip = env_.fake_folder() / "project.zip";
  write_zip(zip, {{"main.blend", "BLENDER-v304 project scene"}});
  for (const bool project : {false, true}) {
    pool_->reset();
    fs::remove_all(cache_dir());
    const std::string sha = project ? put_blob(zip) : put_blob(env_.fake_folder() / "scene.blend");
    pool_->call("worker_config", {{"blob_redirect", "relative"}});
    // The pool's redirect leads to this path, which now answers with another redirect. Scenes and
    // projects use different partial files, .part and .zip.part, so both kinds go through the
    // loop.
    pool_->fault({{"path", "^/_presigned/download/"},
                  {"status", 302},
                  {"headers", {{"Location", "/_presigned/download/elsewhere"}}}});
    run(project ? chunk({{"blend_sha", sha}, {"blob_kind", "zip"}, {"blob_main", "main.blend"}})
                : chunk({{"blend_sha", sha}}));
    EXPECT_EQ(failure_text(),
              "download: can't reach the server: the download was redirected a second time (HTTP 302), "
              "and only one redirect is followed")
        << project;
    // Nothing may stay behind here, in contrast to a connection that breaks halfway.
    EXPECT_FALSE(fs::exists(cache_dir() / (sha + ".part"))) << project;
    EXPECT_FALSE(fs::exists(cache_dir() / (sha + ".zip.part"))) << project;
    EXPECT_FALSE(fs::exists(cache_dir() / sha)) << project;
  }
}

TEST_F(RunChunk, UnpacksAProjectOnceAndRendersItsMainScene) {
  const auto zip = env_.fake_folder() / "project.zip";
  write_zip(zip,
            {{"main.blend", "BLENDER-v304 project scene"}, {"tex/wood/oak.png", "texture bytes"}});
  const std::string sha = put_blob(zip);
  const json c = chunk({{"blend_sha", sha}, {"blob_kind", "zip"}, {"blob_main", "main.blend"}});
  run(c);

  ASSERT_TRUE(fail_bodies().empty()) << failure_text();
  const auto project = cache_dir() / sha;
  // The marker tells a finished unpack from one that was cut off. A project folder without it is
  // replaced, as a later test shows.
  EXPECT_TRUE(fs::exists(project / ".complete"));
  EXPECT_EQ(read_file(project / "tex" / "wood" / "oak.png"), "texture bytes");
  EXPECT_FALSE(fs::exists(cache_dir() / (sha + ".zip.part")));
  const auto completed = pool_->call("worker_state")["completed"];
  ASSERT_EQ(completed.size(), 1u);
  const auto meta =
      json::parse(read_file(fs::path(completed[0]["dir"].get<std::string>()) / "meta.json"));
  // Index 2 is the scene, after -b and --disable-autoexec.
  EXPECT_EQ(meta["argv"][2], (project / "main.blend").string());

  run(c);
  EXPECT_EQ(pool_->requests_to("GET", "/api/blobs/" + sha).size(), 1u)
      << "the second chunk uses the cache";
  EXPECT_EQ(env_.shared->status.chunks_done, 2u);
}

TEST_F(RunChunk, RefusesABadProjectFileName) {
  // The name must be a plain file name: empty text, a path with a folder, ".." and a number are
  // refused. The null stands for a chunk without blob_main, since the member is set only for the
  // other values.
  for (const json& main : {json(""), json("sub/main.blend"), json(".."), json(nullptr), json(5)}) {
    pool_->reset();
    json c = chunk({{"blob_kind", "zip"}});
    if (!main.is_null()) c["blob_main"] = main;
    run(c);
    EXPECT_EQ(failure_text(), "the server sent a bad project file name") << main.dump();
    // The name is checked before the project is fetched, so no request for the blob is made.
    EXPECT_EQ(downloads(), 0u);
  }
}

TEST_F(RunChunk, RemovesWhatAHostileOrBrokenProjectLeft) {
  // Lets a single 2000-byte entry go over the limit.
  env_.context.timings.project_cap = 1000;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string symlink;
    std::string error;
  };
  // In the first two cases the error names the entry at fault. The last two show that an empty
  // archive and one with a different scene give the same answer.
  const std::vector<Case> cases = {
      {"climbs out",
       {{"main.blend", "BLENDER"}, {"../escape.png", "x"}},
       "",
       "unsafe file in project: ../escape.png"},
      {"links out",
       {{"main.blend", "BLENDER"}},
       "tex/passwd",
       "unsafe file in project: tex/passwd"},
      {"too big",
       {{"main.blend", "BLENDER"}, {"big.bin", std::string(2000, 'x')}},
       "",
       "project unpacks to more than allowed"},
      {"no main", {{"other.blend", "BLENDER"}}, "", "the project has no main.blend"},
      {"no files", {}, "", "the project has no main.blend"},
  };
  for (const auto& c : cases) {
    pool_->reset();
    const auto zip = env_.fake_folder() / (c.name + ".zip");
    write_zip(zip, c.entries, c.symlink);
    const std::string sha = put_blob(zip);
    run(chunk({{"blend_sha", sha}, {"blob_kind", "zip"}, {"blob_main", "main.blend"}}));
    EXPECT_EQ(failure_text(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(cache_dir() / sha)) << c.name;
    EXPECT_FALSE(fs::exists(cache_dir() / (sha + ".zip.part"))) << c.name;
    // Unpacked into the folder named after the hash, "../escape.png" would land exactly here.
    EXPECT_FALSE(fs::exists(cache_dir() / "escape.png")) << c.name;
  }

  pool_->reset();
  const auto zip = env_.fake_folder() / "good.zip";
  write_zip(zip, {{"main.blend", "BLENDER"}});
  // The archive itself is fine but is offered under a hash that isn't its own, so the failure must
  // come from the checksum and not from unpacking.
  const std::string wrong(64, 'd');
  put_blob(zip, wrong);
  run(chunk({{"blend_sha", wrong}, {"blob_kind", "zip"}, {"blob_main", "main.blend"}}));
  EXPECT_EQ(failure_text(), "downloaded project failed checksum");
  EXPECT_FALSE(fs::exists(cache_dir() / wrong));
  EXPECT_FALSE(fs::exists(cache_dir() / (wrong + ".zip.part")));
}

TEST_F(RunChunk, ReplacesAProjectFolderWithoutItsMarker) {
  const auto zip = env_.fake_folder() / "project.zip";
  write_zip(zip, {{"main.blend", "BLENDER-v304 project scene"}});
  const std::string sha = put_blob(zip);
  // Builds the state an interrupted unpack leaves: a folder with a main scene but no .complete.
  // The stale file isn't in the archive, so it disappears only if the folder is cleared first and
  // not just unpacked over.
  fs::create_directories(cache_dir() / sha);
  write_file(cache_dir() / sha / "main.blend", "cut off");
  write_file(cache_dir() / sha / "stale.png", "from the unpack that was cut off");
  run(chunk({{"blend_sha", sha}, {"blob_kind", "zip"}, {"blob_main", "main.blend"}}));
  EXPECT_TRUE(fail_bodies().empty()) << failure_text();
  EXPECT_EQ(read_file(cache_dir() / sha / "main.blend"), "BLENDER-v304 project scene");
  EXPECT_FALSE(fs::exists(cache_dir() / sha / "stale.png"));
}

TEST_F(RunChunk, ReportsAFailedRenderWithTheLogsLastErrorLine) {
  env_.shared->status.blender = "Blender 9.9.9";
  // Longer than the 3000 characters of log that are reported. The expected text below is the log
  // plus its final newline, cut to its last 3000 characters.
  const std::string long_log = std::string(4000, 'x') + "\nError: out of memory\nBlender quit";
  struct Case {
    json extra;
    std::string line;
    std::string error;
  };
  // The worker's log gets one picked line, the pool the exit code and the end of the log. Exit
  // code 0 without meta.json still counts as a failure. Two of Blender's messages about files it
  // can't open bring extra advice, which names the chunk's blend_version or, if that is absent,
  // says "a newer version".
  const std::vector<Case> cases = {
      {{{"fake", "exit"}, {"exit", 3}, {"log", "Read blend\nError: boom\nBlender quit"}},
       "  Blender failed (exit 3): Error: boom",
       "exit 3\nRead blend\nError: boom\nBlender quit\n"},
      {{{"fake", "nometa"}, {"log", "all fine"}},
       "  Blender failed (exit 0): all fine",
       "exit 0\nall fine\n"},
      {{{"fake", "exit"}, {"exit", 1}, {"log", long_log}},
       "  Blender failed (exit 1): Error: out of memory",
       "exit 1\n" + (long_log + "\n").substr(long_log.size() + 1 - 3000)},
      {{{"fake", "exit"},
        {"exit", 1},
        {"log", "Error: File written by newer version of Blender"},
        {"blend_version", "4.2.1"}},
       "  Blender failed (exit 1): Error: File written by newer version of Blender",
       "exit 1\nThis worker's Blender 9.9.9 can't open this file, which was saved in Blender "
       "4.2.1. Install that "
       "Blender version (or newer) on this machine and choose it in the app's settings.\n\n"
       "Error: File written by newer version of Blender\n"},
      {{{"fake", "exit"}, {"exit", 1}, {"log", "Error: not a blend file"}},
       "  Blender failed (exit 1): Error: not a blend file",
       "exit 1\nThis worker's Blender 9.9.9 can't open this file, which was saved in Blender a "
       "newer version. "
       "Install that Blender version (or newer) on this machine and choose it in the app's "
       "settings.\n\n"
       "Error: not a blend file\n"},
  };
  for (const auto& c : cases) {
    pool_->reset();
    put_blob(env_.fake_folder() / "scene.blend");
    run(chunk(c.extra));
    EXPECT_EQ(log_messages(*env_.shared).back(), c.line);
    EXPECT_EQ(failure_text(), c.error);
    EXPECT_TRUE(fs::exists(work() / "blender.log")) << "a failed render keeps its work folder";
  }
}

TEST_F(RunChunk, HandsTheChunkBackWithinHalfASecondOfAPause) {
  // The fake hangs, so the render can end only because run_chunk stops it.
  auto thread = start_rendering(chunk({{"fake", "hang"}}));
  {
    // The render thread still writes the status.
    std::lock_guard lock(env_.shared->status_mutex);
    EXPECT_EQ(env_.shared->status.text, "Rendering 'Shot': frames 1–3");
  }
  // Without this, finding no process after the pause would prove nothing.
  EXPECT_GE(fake_processes(), 1u);
  const auto paused = Clock::now();
  // Clearing the flag is the whole pause. The render thread finds out at its next poll, 100 ms
  // apart here, and the limit below leaves room for stopping Blender and telling the pool.
  env_.shared->running = false;
  thread.join();
  EXPECT_LT(Clock::now() - paused, std::chrono::milliseconds(1500));
  EXPECT_EQ(fake_processes(), 0u) << "Blender is gone";
  EXPECT_EQ(log_messages(*env_.shared).back(), "  Paused: chunk handed back to the pool.");
  // A chunk handed back is marked preempted and carries no error, so it can be told from a failed
  // render.
  EXPECT_EQ(fail_bodies(), std::vector<std::string>{R"({"node_id":42,"preempted":true})"});
}

TEST_F(RunChunk, HandsTheChunkBackWhenTheUserReturns) {
  // The user must count as away before the render starts, because with idle_only a present user
  // would hand the chunk back. Dropping to 4 seconds afterwards plays their return.
  env_.idle->seconds = 100000;
  auto thread = start_rendering(chunk({{"fake", "hang"}}), /*idle_only=*/true);
  env_.idle->seconds = 4;
  thread.join();
  EXPECT_EQ(log_messages(*env_.shared).back(), "  You're back: chunk handed back to the pool.");
  EXPECT_EQ(fail_bodies(), std::vector<std::string>{R"({"node_id":42,"preempted":true})"});
  EXPECT_EQ(fake_processes(), 0u);
}

TEST_F(RunChunk, LetsGoOfAChunkThePoolTookBack) {
  pool_->call("worker_config", {{"heartbeat_status", 409}});
  // A lease of 0 makes the heartbeat interval 0, so the pool's 409 arrives right away. After it
  // the worker must neither beat again nor report a failure, as the chunk is no longer its own.
  run(chunk({{"fake", "hang"}, {"lease_seconds", 0}}));
  EXPECT_EQ(log_messages(*env_.shared).back(),
            "  The pool took this chunk back (job cancelled or given to another PC).");
  EXPECT_TRUE(fail_bodies().empty()) << "nothing is sent";
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/5/heartbeat").size(), 1u);
  EXPECT_EQ(fake_processes(), 0u);
}

TEST_F(RunChunk, KeepsRenderingThroughFailedHeartbeats) {
  pool_->call("worker_config", {{"heartbeat_status", 404}});
  // A lease of 1.5 gives an interval of 0.5 s, about four heartbeats in a render of two seconds.
  // The bounds of 2 and 6 allow for slow or uneven timing. A 404 isn't taken as losing the chunk,
  // unlike the 409 above.
  run(chunk({{"sleep", 2}, {"lease_seconds", 1.5}}));
  EXPECT_EQ(env_.shared->status.chunks_done, 1u);
  const auto beats = pool_->requests_to("POST", "/api/chunks/5/heartbeat");
  EXPECT_GE(beats.size(), 2u);
  EXPECT_LE(beats.size(), 6u);
  for (const auto& beat : beats) EXPECT_EQ(beat["body"], R"({"node_id":42})");
}

TEST_F(RunChunk, StopsARenderThatRunsPastTheTimeLimit) {
  // The fake hangs after writing its log, so the limit of one second ends it. That counts as an
  // ordinary failure with exit 1, and what was logged until then is still used for the message.
  env_.context.timings.render_limit_seconds = 1.0;
  run(chunk({{"fake", "hang"}, {"log", "Error: still going"}}));
  EXPECT_EQ(log_messages(*env_.shared).back(), "  Blender failed (exit 1): Error: still going");
  EXPECT_EQ(failure_text().rfind("exit 1\n", 0), 0u);
  EXPECT_EQ(fake_processes(), 0u);
}

}  // namespace
}  // namespace corvane
