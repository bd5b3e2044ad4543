// The worker from end to end: the real Blender in the real sandbox against the
// development pool, on a desktop of its own (Xvfb, a keyring).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "blender/getblender_status.hpp"
#include "e2e/desktop_support.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "platform/idle_linux.hpp"
#include "shared/shared.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker/worker.hpp"
#include "worker_support/blender_run.hpp"
#include "worker_support/work_setup.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::log_messages;
using testing::make_scene;
using testing::png_info;
using testing::read_file;
using testing::run_command;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Takes its own copy of the chunk, so a shared base stays as it was. Keys in `extra` win over
// equal ones: a base with the shot's blend_sha and an extra with the project's yields the
// project's.
json with(json chunk, const json& extra) {
  chunk.update(extra);
  return chunk;
}

// Polls every 100 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The limit does not interrupt `done` itself: a slow check can
// overrun it.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Scenes and archives are made once; a test puts them in the pool with blob(), queues chunks with
// enqueue() and then calls start(), which runs the worker on threads of this process. From there
// the test watches from outside: the pool's record, the worker's log and status, and the Blender
// processes on the machine. TearDown() stops the worker before the data folder it uses is removed.
class WorkerEndToEnd : public testing::PoolSuite {
 protected:
  static void SetUpTestSuite() {
    PoolSuite::SetUpTestSuite();
    scenes_ = new TempDir;
    const auto dir = scenes_->path();
    ASSERT_TRUE(make_scene(dir / "shot.blend", ""));
    ASSERT_TRUE(make_scene(dir / "slow.blend", testing::kSlowScene));
    // A project: its scene uses a texture in a sub-folder, by a relative path.
    fs::create_directories(dir / "project" / "textures" / "wood");
    // The picture is first saved through an absolute path, then the image is pointed at "//",
    // Blender's prefix for the folder of the .blend. The scene therefore finds its texture only if
    // the project is unpacked with its folders intact.
    ASSERT_TRUE(make_scene(
        dir / "project" / "main.blend",
        "img = bpy.data.images.new('oak', 8, 8)\n"
        "img.filepath_raw = os.path.join(os.path.dirname(out), 'textures', 'wood', 'oak.png')\n"
        "img.file_format = 'PNG'\n"
        "img.save()\n"
        "img.filepath = '//textures/wood/oak.png'\n"
        "mat = bpy.data.materials.new('m')\n"
        "mat.use_nodes = True\n"
        "mat.node_tree.nodes.new('ShaderNodeTexImage').image = img\n"
        "bpy.data.objects['Cube'].data.materials.append(mat)\n"));
    // Checked here so that a picture that was never written is not mistaken later for one the
    // worker lost.
    ASSERT_TRUE(fs::exists(dir / "project" / "textures" / "wood" / "oak.png"));
    // Running inside the project folder gives the entries relative names, with main.blend at the
    // top. The ZIP itself lands one folder up, beside the other scenes, where blob() looks.
    ASSERT_EQ(run_command("cd '" + (dir / "project").string() +
                          "' && python3 -c \"import zipfile; "
                          "z = zipfile.ZipFile('../project.zip', 'w'); z.write('main.blend'); "
                          "z.write('textures/wood/oak.png'); z.close()\"")
                  .status,
              0);
    // Three archives that must be refused while unpacking: one entry that climbs out of the
    // folder, one that is a symbolic link (Unix mode in the upper 16 bits of its attributes), and
    // 8 MiB of zeros that compress to very little, so that just the unpacked size gives it away.
    // Their main.blend is a few bytes and could not be rendered.
    ASSERT_EQ(
        run_command(
            "cd '" + dir.string() +
            "' && python3 -c \"import zipfile; "
            "z = zipfile.ZipFile('climbs.zip', 'w'); z.writestr('main.blend', 'BLENDER'); "
            "z.writestr('../outside.txt', 'x'); z.close(); "
            "z = zipfile.ZipFile('links.zip', 'w'); i = zipfile.ZipInfo('tex/l.png'); "
            "i.create_system = 3; i.external_attr = 0o120777 << 16; z.writestr(i, '/etc/passwd'); "
            "z.writestr('main.blend', 'BLENDER'); z.close(); "
            "z = zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED); z.writestr('main.blend', "
            "'BLENDER'); "
            "z.writestr('cache/huge.bin', bytes(8 << 20)); z.close()\"")
            .status,
        0);
  }
  static void TearDownTestSuite() {
    PoolSuite::TearDownTestSuite();
    delete scenes_;
  }

  void SetUp() override {
    PoolSuite::SetUp();
    // The key is stored under this pool's address before the worker starts, since the settings
    // saved by these tests carry none.
    ASSERT_TRUE(store_api_key(pool_->url(), "e2e-key").ok());
  }
  void TearDown() override {
    // The configuration belongs to the whole process, so a test's small project cap would
    // otherwise carry over to the tests after it.
    set_worker_config(WorkerConfig{});
    // The test that runs the real program never calls start() and has no worker here to stop.
    if (!shared_) return;
    shared_->running = false;
    // The loop must have ended before the members are destroyed, as it still uses the data folder
    // and the environment they hold.
    EXPECT_TRUE(wait_until([&] { return !shared_->loop_alive.load(); }, std::chrono::seconds(30)));
  }

  // The settings a user has after logging in, saved like the program saves them.
  Settings user_settings(bool known_score) {
    Settings settings = default_settings();
    settings.server = pool_->url();
    settings.email = "ana@example.org";
    settings.name = "Ana";
    // Without these three values the worker measures the computer's speed before it takes a chunk,
    // which takes time and is wanted in one test only.
    if (known_score) {
      settings.score = 2.0;
      settings.bench_blender = "Blender 3.4.1";
      settings.bench_gpu = true;
    }
    return settings;
  }
  // The settings go through the disk on purpose: the worker begins with what a restart would read.
  // status_word() and has_log() use shared_, so they may be called only after this.
  void start(const Settings& settings) {
    save_settings(settings);
    shared_ = new_shared(load_settings());
    start_working(shared_, download_, make_system_idle_clock());
  }

  // Returns the hash under which the pool now serves the file. With `as` the pool is told a hash
  // of the caller's choice, which makes a download whose content does not match its name.
  std::string blob(const std::string& name, const std::string& as = "") {
    json body = {{"path", (scenes_->path() / name).string()}};
    if (!as.empty()) body["sha"] = as;
    return pool_->call("worker_put_blob", body)["sha"];
  }
  json enqueue(const json& chunk) { return pool_->call("worker_enqueue", chunk); }
  json state() { return pool_->call("worker_state"); }
  std::string status_word() {
    // Code that already holds this mutex must read the status fields directly instead of calling
    // this function.
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status.state;
  }
  // Compares whole messages, leading blanks included; a part of a line does not match.
  bool has_log(const std::string& message) {
    const auto log = log_messages(*shared_);
    return std::find(log.begin(), log.end(), message) != log.end();
  }
  // The body of chunk `id`'s completion, with the folder of its files.
  json completed(int id) {
    // The state is kept in a local variable because the loop refers into it; looping over a part
    // of a temporary would leave that reference dangling. Ids are compared as text, the form the
    // pool reports them in.
    const json all = state();
    for (const auto& done : all["completed"])
      if (done["id"] == std::to_string(id)) return done;
    // Null means not completed, so tests wait for the completions before they read a folder from
    // the result.
    return nullptr;
  }
  // Gives one of three answers: the error text the worker sent, "(handed back)" if its message had
  // no error, or "(none)" if the pool got no such message for the chunk.
  std::string failure(int id) {
    const json all = state();
    for (const auto& failed : all["failed"])
      if (failed["id"] == std::to_string(id)) return failed["body"].value("error", "(handed back)");
    return "(none)";
  }

  static TempDir* scenes_;
  // Must stay above home_, which takes its path when it is built and, being destroyed first,
  // restores the variable before the folder is removed.
  TempDir data_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  ScopedEnv blender_{"BLENDER", nullptr};
  std::shared_ptr<getblender::Status> download_ = std::make_shared<getblender::Status>();
  std::shared_ptr<Shared> shared_;
};
TempDir* WorkerEndToEnd::scenes_ = nullptr;

// Seven chunks that must fail and seven that must succeed are queued before the worker starts, so
// one run has to get through both kinds. The checks then follow the results: saved settings,
// refusals, files of the finished chunks, and finally the worker's own counts and log.
TEST_F(WorkerEndToEnd, MeasuresRendersEveryKindOfChunkAndSurvivesHostileOnes) {
  const std::string shot = blob("shot.blend");
  const std::string project = blob("project.zip");
  const json base = {{"job_name", "Shot"}, {"blend_sha", shot}, {"lease_seconds", 90}};
  // Hostile and broken chunks first: none of them may stop the worker.
  enqueue(with(base, {{"id", 11},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", "../" + shot.substr(3)}}));
  // The hash is well formed but not that of the content, so the fault shows only after the
  // download.
  enqueue(with(base, {{"id", 12},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", blob("shot.blend", std::string(64, 'a'))}}));
  // The hash is right here and the kind is wrong: a ZIP announced as a .blend passes the checksum
  // and has to be caught by its content.
  enqueue(with(base, {{"id", 13},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", blob("project.zip", "")},
                      {"blob_kind", "blend"}}));
  enqueue(with(base, {{"id", 14},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", blob("climbs.zip")},
                      {"blob_kind", "zip"},
                      {"blob_main", "main.blend"}}));
  enqueue(with(base, {{"id", 15},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", blob("links.zip")},
                      {"blob_kind", "zip"},
                      {"blob_main", "main.blend"}}));
  enqueue(with(base, {{"id", 16},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", blob("bomb.zip")},
                      {"blob_kind", "zip"},
                      {"blob_main", "main.blend"}}));
  // A main scene name of 300 bytes: a safe path, but one part longer than
  // the file system allows.
  const std::string long_main = std::string(294, 'm') + ".blend";
  // 294 letters and ".blend" make the 300 bytes. Looking up such a name gives an error other than
  // "not found", and the worker still has to report it as a missing scene.
  enqueue(with(base, {{"id", 17},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", project},
                      {"blob_kind", "zip"},
                      {"blob_main", long_main}}));
  // Then one of every kind.
  enqueue(with(base, {{"id", 1}, {"kind", "probe"}}));
  // From 1 to 3 in steps of 2 gives frames 1 and 3.
  enqueue(with(
      base,
      {{"id", 2}, {"kind", "frames"}, {"frame_start", 1}, {"frame_end", 3}, {"frame_step", 2}}));
  // Tiles 0 to 3 get the ids 3 to 6, which is how the checks further down find them.
  for (int tile = 0; tile < 4; ++tile)
    enqueue(with(base, {{"id", 3 + tile},
                        {"kind", "tiles"},
                        {"tile", tile},
                        {"tiles_x", 2},
                        {"tiles_y", 2},
                        {"frame_start", 1}}));
  // Uses the same archive as chunk 17, now with a scene name that is in it, so the earlier refusal
  // must not spoil the project for this chunk.
  enqueue(with(base, {{"id", 7},
                      {"kind", "frames"},
                      {"frame_start", 1},
                      {"frame_end", 1},
                      {"blend_sha", project},
                      {"blob_kind", "zip"},
                      {"blob_main", "main.blend"}}));

  // A project cap this test can pass: 4 MiB instead of 20 GiB.
  WorkerConfig config = worker_config();
  // 4 << 20 is 4,194,304 bytes: the 8,388,608 zero bytes of bomb.zip exceed it, while the small
  // project fits. It is set before start() so that the worker runs with it from the beginning.
  config.timings.project_cap = 4 << 20;
  set_worker_config(config);
  start(user_settings(/*known_score=*/false));
  // Just the ids 1 to 7 can complete. The ten minutes cover the speed test as well as the renders.
  ASSERT_TRUE(
      wait_until([&] { return state()["completed"].size() == 7; }, std::chrono::seconds(600)))
      << json(log_messages(*shared_)).dump(1);
  // The last completion can arrive while the worker is still busy; "waiting" shows that it has
  // come to rest before the results are read.
  ASSERT_TRUE(wait_until([&] { return status_word() == "waiting"; }, std::chrono::seconds(60)));

  // The speed test ran once, for real, and its score was registered.
  const Settings saved = load_settings();
  ASSERT_TRUE(saved.score);
  EXPECT_GT(*saved.score, 0.0);
  EXPECT_EQ(saved.device, "CPU");
  EXPECT_EQ(saved.bench_blender, "Blender 3.4.1");
  EXPECT_TRUE(saved.working);
  EXPECT_TRUE(has_log("Measuring this computer's speed (one time)…"));
  const auto registration = json::parse(state()["nodes"][0].dump());
  EXPECT_EQ(registration["os"], "Linux");
  // The first registration already carries the measured score, so the measuring has to come before
  // it.
  EXPECT_EQ(registration["score"], *saved.score);
  EXPECT_EQ(registration["features"], json::array({"zip"}));

  // The hostile chunks were refused and reported, and nothing escaped the cache.
  EXPECT_EQ(failure(11), "the server sent a bad file hash");
  EXPECT_EQ(failure(12), "downloaded scene failed checksum");
  EXPECT_EQ(failure(13), "downloaded file is not a .blend");
  EXPECT_EQ(failure(14), "unsafe file in project: ../outside.txt");
  EXPECT_EQ(failure(15), "unsafe file in project: tex/l.png");
  EXPECT_EQ(failure(16), "project unpacks to more than allowed");
  EXPECT_EQ(failure(17), "the project has no " + long_main);
  // Putting the file in the pool again is just a way to get its hash, which names the folder the
  // project would have been unpacked to. Nothing of a refused project may stay there.
  EXPECT_FALSE(fs::exists(cache_dir() / blob("bomb.zip")));
  EXPECT_FALSE(fs::exists(cache_dir().parent_path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(data_.path() / "outside.txt"));

  // The probe describes the scene.
  const fs::path probe_dir = completed(1)["dir"].get<std::string>();
  const auto probe = json::parse(read_file(probe_dir / "meta.json"));
  EXPECT_EQ(probe["frame_end"], 10);
  EXPECT_EQ(probe["width"], 64);
  EXPECT_EQ(probe["blender"], "3.4.1");
  // The comparison is exact: the probe sends this one file, with the size it has on disk, and no
  // picture.
  EXPECT_EQ(completed(1)["files"], json({{"meta.json", fs::file_size(probe_dir / "meta.json")}}));

  // Frames 1 and 3 of the step-2 chunk, as RGBA PNG images of the scene's size.
  const fs::path frames_dir = completed(2)["dir"].get<std::string>();
  const auto frames = json::parse(read_file(frames_dir / "meta.json"));
  // Frame numbers are padded to five digits, and frame 2 must be absent.
  EXPECT_EQ(frames["files"], json({"frame_00001.png", "frame_00003.png"}));
  EXPECT_EQ(frames["device"], "CPU");
  for (const char* name : {"frame_00001.png", "frame_00003.png"}) {
    const auto info = png_info(frames_dir / name);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);
    // Colour type 6 is the PNG code for true colour with an alpha channel.
    EXPECT_EQ(info->colour_type, 6);
  }
  EXPECT_GE(completed(2)["body"]["render_seconds"].get<double>(), 0.0);

  // The four tiles, each cropped to its rect.
  const std::vector<json> rects = {
      {0, 0, 32, 24}, {32, 0, 64, 24}, {0, 24, 32, 48}, {32, 24, 64, 48}};
  for (int tile = 0; tile < 4; ++tile) {
    const fs::path dir = completed(3 + tile)["dir"].get<std::string>();
    const auto meta = json::parse(read_file(dir / "meta.json"));
    EXPECT_EQ(meta["rect"], rects[tile]) << tile;
    const auto info = png_info(dir / ("tile_00" + std::to_string(tile) + ".png"));
    ASSERT_TRUE(info) << tile;
    // Half of 64 by half of 48: the picture holds just the tile, not the full frame with the rest
    // left empty.
    EXPECT_EQ(info->width, 32u);
    EXPECT_EQ(info->height, 24u);
  }

  // The project found its texture in the sub-folder.
  const fs::path project_dir = completed(7)["dir"].get<std::string>();
  const auto project_meta = json::parse(read_file(project_dir / "meta.json"));
  // An empty list means that Blender resolved the relative texture path inside the unpacked
  // folder.
  EXPECT_EQ(project_meta["missing"], json::array()) << project_meta.dump();
  EXPECT_TRUE(png_info(project_dir / "frame_00001.png"));
  EXPECT_TRUE(fs::exists(cache_dir() / project / ".complete"));
  // The unpacked project stays in the cache under its hash, with its sub-folders kept.
  EXPECT_TRUE(fs::exists(cache_dir() / project / "textures" / "wood" / "oak.png"));

  {
    std::lock_guard lock(shared_->status_mutex);
    EXPECT_EQ(shared_->status.chunks_done, 7u);
    // 17.5 over seven chunks is 2.5 on average; the refused chunks add nothing to either number.
    EXPECT_EQ(shared_->status.tokens, 17.5);
    EXPECT_EQ(shared_->status.blender, "Blender 3.4.1");
  }
  const auto log = log_messages(*shared_);
  // Seven chunks were finished, but the probe has a log line of its own, which leaves six that
  // begin like this.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("  Done in ", 0) == 0; }),
            6);
  EXPECT_TRUE(has_log("  Read the scene's frame range and resolution."));
  EXPECT_TRUE(shared_->running) << "bad chunks never stop the worker";

  EXPECT_TRUE(pause_working(*shared_));
  ASSERT_TRUE(wait_until([&] { return !shared_->loop_alive.load(); }, std::chrono::seconds(10)));
  // A pause must end in "stopped"; "error" is the word for a worker that gave up.
  EXPECT_EQ(status_word(), "stopped");
}

TEST_F(WorkerEndToEnd, APauseStopsBlenderAtOnceAndHandsTheChunkBack) {
  const std::string slow = blob("slow.blend");
  enqueue({{"id", 21},
           {"job_name", "Slow"},
           {"kind", "frames"},
           {"frame_start", 1},
           {"frame_end", 1},
           {"blend_sha", slow},
           {"lease_seconds", 90}});
  start(user_settings(/*known_score=*/true));
  // The file name contains the blob's hash, so looking for this path finds the Blender of this
  // chunk and not some other one on the machine.
  const std::string scene = (cache_dir() / (slow + ".blend")).string();
  ASSERT_TRUE(
      wait_until([&] { return testing::blenders_mentioning(scene) > 0; }, std::chrono::seconds(120)));
  // Still being there two seconds later shows a render under way, so the pause below really
  // interrupts one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_GT(testing::blenders_mentioning(scene), 0u) << "Blender is still rendering";

  const auto paused = Clock::now();
  pause_working(*shared_);
  ASSERT_TRUE(
      wait_until([&] { return testing::blenders_mentioning(scene) == 0; }, std::chrono::seconds(10)));
  // The wait above allows ten seconds so that a slow stop is reported with its own failure here.
  // Its 100 ms polling is part of the measured time.
  EXPECT_LT(Clock::now() - paused, std::chrono::milliseconds(1500));
  // Blender's end and the message to the pool are separate events, so the message gets a wait of
  // its own.
  ASSERT_TRUE(wait_until([&] { return failure(21) != "(none)"; }, std::chrono::seconds(10)));
  // The exact text is compared: a chunk given back is marked as preempted and carries no error, so
  // it does not look like a failed render.
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/21/fail")[0]["body"],
            R"({"node_id":7,"preempted":true})");
  EXPECT_TRUE(has_log("  Paused: chunk handed back to the pool."));
}

TEST_F(WorkerEndToEnd, LetsGoWhenThePoolTakesTheChunkBack) {
  const std::string slow = blob("slow.blend");
  enqueue({{"id", 22},
           {"job_name", "Slow"},
           {"kind", "frames"},
           {"frame_start", 1},
           {"frame_end", 1},
           {"blend_sha", slow},
           {"lease_seconds", 3}});
  // Heartbeats are answered with 409, which the worker has to read as the chunk no longer being
  // its own.
  pool_->call("worker_config", {{"heartbeat_status", 409}});
  start(user_settings(/*known_score=*/true));
  ASSERT_TRUE(wait_until(
      [&] {
        return has_log("  The pool took this chunk back (job cancelled or given to another PC).");
      },
      std::chrono::seconds(120)));
  // Blender inside the sandbox ends a moment after the sandbox itself, as in the pause case.
  const std::string scene = (cache_dir() / (slow + ".blend")).string();
  EXPECT_TRUE(wait_until([&] { return testing::blenders_mentioning(scene) == 0; }, std::chrono::seconds(10)));
  // Checked after Blender has gone. A pause reports the chunk to the pool; here the pool has
  // already decided, so a report would be wrong.
  EXPECT_EQ(failure(22), "(none)") << "nothing is sent for a chunk the pool took";
  // Losing a chunk ends that chunk only; the worker stays on.
  EXPECT_TRUE(shared_->running);
}

TEST_F(WorkerEndToEnd, RetriesAServerErrorAndStopsWhenTheKeyIsRefused) {
  // The two faults apply one after the other: the first lease request gets the 500 and the retry
  // gets the 401.
  pool_->fault({{"path", "^/api/lease$"}, {"status", 500}, {"body", R"({"detail":"try later"})"}});
  pool_->fault({{"path", "^/api/lease$"}, {"status", 401}, {"body", R"({"detail":"revoked"})"}});
  start(user_settings(/*known_score=*/true));
  // The test does not ask the worker to stop: the refused key alone has to end the loop, since
  // trying again could not help.
  ASSERT_TRUE(wait_until([&] { return !shared_->loop_alive.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(has_log("try later (HTTP 500); retrying in 10 s"));
  const auto leases = pool_->requests_to("POST", "/api/lease");
  ASSERT_EQ(leases.size(), 2u);
  // Slightly under the ten seconds in the log line, to leave room for small differences in when
  // the pool notes a request.
  EXPECT_GE(leases[1]["time"].get<double>() - leases[0]["time"].get<double>(), 9.9);
  EXPECT_FALSE(shared_->running);
  std::lock_guard lock(shared_->status_mutex);
  EXPECT_EQ(shared_->status.state, "error");
  EXPECT_EQ(shared_->status.text,
            "This PC's key was revoked or expired. Log out and log in again.");
}

TEST_F(WorkerEndToEnd, WorksOnlyWhileTheUserIsAwayAndStopsWhenTheyReturn) {
  // Two different positions guarantee real movement, as a move to where the pointer already is
  // might count for nothing. The idle time thus starts near zero.
  ASSERT_EQ(run_command("xdotool mousemove 10 10 && xdotool mousemove 20 20").status, 0);
  const std::string slow = blob("slow.blend");
  enqueue({{"id", 23},
           {"job_name", "Slow"},
           {"kind", "frames"},
           {"frame_start", 1},
           {"frame_end", 1},
           {"blend_sha", slow},
           {"lease_seconds", 90}});
  Settings settings = user_settings(/*known_score=*/true);
  settings.idle_only = true;
  settings.idle_minutes = 1;
  start(settings);
  ASSERT_TRUE(wait_until([&] { return status_word() == "away"; }, std::chrono::seconds(30)));
  {
    std::lock_guard lock(shared_->status_mutex);
    EXPECT_EQ(shared_->status.text, "Waiting until you're away (1 min without mouse or keyboard)");
  }
  // Keep-alives while waiting, with the registration's own body.
  ASSERT_TRUE(wait_until([&] { return state()["nodes"].size() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(state()["nodes"][0], state()["nodes"][1]);
  EXPECT_TRUE(pool_->requests_to("POST", "/api/lease").empty());

  // A minute without input: the chunk is leased and rendered.
  const std::string scene = (cache_dir() / (slow + ".blend")).string();
  // The limit has to hold the full idle minute as well as the download and Blender's start.
  ASSERT_TRUE(
      wait_until([&] { return testing::blenders_mentioning(scene) > 0; }, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A key this time, after the mouse at the start, so both kinds of input are seen to count. Shift
  // alone types nothing.
  ASSERT_EQ(run_command("xdotool key shift").status, 0);
  ASSERT_TRUE(
      wait_until([&] { return testing::blenders_mentioning(scene) == 0; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return has_log("  You're back: chunk handed back to the pool."); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/23/fail")[0]["body"],
            R"({"node_id":7,"preempted":true})");
  // Unlike a pause, the user's return does not end the loop: the worker goes back to waiting for
  // the next idle minute.
  ASSERT_TRUE(wait_until([&] { return status_word() == "away"; }, std::chrono::seconds(10)));
}

// The worker runs in a process of its own here, so shared_ stays empty and the test can follow it
// only through the pool, the log file and the settings on disk.
TEST_F(WorkerEndToEnd, TheProgramResumesWorkAtStartAndRendersForThePool) {
  const std::string shot = blob("shot.blend");
  enqueue({{"id", 31}, {"job_name", "Shot"}, {"kind", "probe"}, {"blend_sha", shot}});
  enqueue({{"id", 32},
           {"job_name", "Shot"},
           {"kind", "frames"},
           {"frame_start", 2},
           {"frame_end", 2},
           {"blend_sha", shot}});
  Settings settings = user_settings(/*known_score=*/true);
  // This saved wish is what makes the program start working by itself; no command is given to it
  // after its launch.
  settings.working = true;
  save_settings(settings);

  // The program gets the same data folder as this process, so it finds the settings just saved,
  // and load_settings() below reads what it left behind.
  testing::RunningProgram program({"--hidden"}, {{"CORVANE_DESKTOP_HOME", data_.path().string()}},
                                  data_.path() / "program.log");
  ASSERT_TRUE(
      wait_until([&] { return state()["completed"].size() == 2; }, std::chrono::seconds(300)))
      << read_file(data_.path() / "program.log");
  const fs::path frames = completed(32)["dir"].get<std::string>();
  const auto info = png_info(frames / "frame_00002.png");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(json::parse(state()["nodes"][0].dump())["os"], "Linux");
  program.terminate();
  // Read after the program has ended, so a change it saved on its way out would be noticed.
  EXPECT_TRUE(load_settings().working) << "quitting keeps the wish to work";
}

}  // namespace
}  // namespace corvane
