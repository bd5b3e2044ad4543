/*
 * Checks the record the page receives: get_state gathers it from the application's shared records,
 * settings and stored key, and serialize_ui_state writes it as JSON. StateTest builds an
 * AppContext on a temporary data folder, tests change its records directly, and the result is
 * compared as exact text or field by field. Two tests skip the gathering and serialize a hand-made
 * UiState, to reach numbers and bytes that are awkward to produce otherwise.
 */
#include "app/ui_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "blender/blender.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "platform/credentials.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Enabling and disabling succeed without changing anything; is_enabled reports just what a test
// has put into the field.
class FakeAutostart : public Autostart {
 public:
  bool enabled = false;
  Status enable() override { return {}; }
  Status disable() override { return {}; }
  bool is_enabled() override { return enabled; }
};

// A process as main builds it: settings from a fresh data folder, the four
// shared records with their initial values.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    // The data folder and its environment variable are members, so they are in place before this
    // body runs and load_settings already reads from the temporary folder.
    app.shared = new_shared(load_settings());
    app.submitter = std::make_shared<Submitter>();
    app.update = std::make_shared<UpdateStatus>();
    app.download = std::make_shared<getblender::Status>();
    app.autostart = autostart;
  }
  // Removes the key LoggedInNeedsAnEmailAndAStoredKey leaves behind, so that it can't log in a
  // later test. The members, and with them the data folder's variable, still exist while this body
  // runs.
  ~StateTest() override { delete_api_key(kServer); }

  // `change` runs with the settings lock held, so it should touch only the record it is given.
  void set_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(app.shared->settings_mutex);
    change(app.shared->settings);
  }

  static constexpr const char* kServer = "https://state-test.example";
  TempDir home;
  // `home` must stay declared above this member, because its path is read here during
  // construction.
  ScopedEnv home_env{"CORVANE_DESKTOP_HOME", home.path().c_str()};
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  AppContext app;
};

TEST_F(StateTest, FirstStartRecordByteForByte) {
  // Which Blender this machine finds on its own is not the record's concern.
  const auto found = find_blender("");
  const std::string blender_path = found ? found->string() : "";
  // The whole text is compared, so the order of the entries counts as well as their values. Zero
  // as a floating-point number keeps its fraction (0.0), while an absent score or job number is
  // null.
  EXPECT_EQ(serialize_ui_state(get_state(app)),
            std::string(R"({"logged_in":false,"server":"https://pools.corvane.example","email":"","name":"",)"
                        R"("running":false,"status":{"state":"stopped","text":"Paused","blender":"",)"
                        R"("chunks_done":0,"tokens":0.0},"log":[],"blender_path":)") +
                json_text::quote(blender_path) +
                R"(,"blender_chosen":false,"use_gpu":true,"idle_only":false,"idle_minutes":5,)"
                R"("score":null,"device":"","submit":{"state":"","text":"","missing":[],)"
                R"("progress":0.0,"job_id":null},"version":"0.3.0","update":"","autostart":false,)"
                R"("notify":true,"blender_download":{"busy":false,"text":""}})");
}

TEST_F(StateTest, EveryValueReachesItsEntry) {
  TempDir blender_folder;
  const auto blender = blender_folder.path() / "blender";
  // An empty file is enough for the chosen path to be reported;
  // ChosenBlenderThatIsGoneGivesAnEmptyPath covers one that doesn't exist.
  testing::write_file(blender, "");
  set_settings([&](Settings& s) {
    s.server = "https://pool.example/";
    s.email = "ann@example.com";
    s.name = "Ann \"the renderer\"";
    s.blender = blender.string();
    s.use_gpu = false;
    s.idle_only = true;
    // The largest 32-bit unsigned value: passing through a signed 32-bit type on the way would
    // show up as -1.
    s.idle_minutes = 4294967295u;
    // Large values switch to exponent form, 1e+16, whereas 812.0 below keeps its plain form with
    // the fraction.
    s.score = 1e16;
    s.device = "CPU";
    s.notify = false;
  });
  app.shared->running = true;
  set_status(*app.shared, "rendering", "Frame 3/10");
  {
    std::lock_guard lock(app.shared->status_mutex);
    app.shared->status.blender = "Blender 3.4.1";
    app.shared->status.chunks_done = 4294967295u;
    app.shared->status.tokens = 812.0;
  }
  app.shared->log = {"10:00:00  first", "10:00:01  line\nbreak \"q\" \\ / \x01 é"};
  // The negative job number shows that this entry is signed, unlike the chunk count and the idle
  // minutes.
  app.submitter->state = SubmitState{"done", "Job 7 created", {"tex/a.png", "b.exr"}, 0.5, -5};
  set_update_status(*app.update, "Updating to 0.3.1…");
  app.download->busy = true;
  set_download_text(*app.download, "Downloading 50%");
  autostart->enabled = true;

  EXPECT_EQ(serialize_ui_state(get_state(app)),
            R"({"logged_in":false,"server":"https://pool.example/","email":"ann@example.com",)"
            R"("name":"Ann \"the renderer\"","running":true,"status":{"state":"rendering",)"
            R"("text":"Frame 3/10","blender":"Blender 3.4.1","chunks_done":4294967295,"tokens":812.0},)"
            R"("log":["10:00:00  first","10:00:01  line\nbreak \"q\" \\ / \u0001 é"],)"
            R"("blender_path":")" + blender.string() +
                R"(","blender_chosen":true,"use_gpu":false,"idle_only":true,)"
                R"("idle_minutes":4294967295,"score":1e+16,"device":"CPU","submit":{"state":"done",)"
                R"("text":"Job 7 created","missing":["tex/a.png","b.exr"],"progress":0.5,"job_id":-5},)"
                R"("version":"0.3.0","update":"Updating to 0.3.1…","autostart":true,"notify":false,)"
                R"("blender_download":{"busy":true,"text":"Downloading 50%"}})");
}

TEST_F(StateTest, NonFiniteNumbersAreNull) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double value : values) {
    SCOPED_TRACE(value);
    UiState state;
    state.score = value;
    state.status.tokens = value;
    state.submit.progress = value;
    const std::string text = serialize_ui_state(state);
    // The punctuation belongs to the check: tokens closes the status object, so a brace follows
    // its null, while score and progress are followed by further entries.
    EXPECT_NE(text.find(R"("tokens":null})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("score":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("progress":null,)"), std::string::npos) << text;
  }
}

TEST_F(StateTest, LoggedInNeedsAnEmailAndAStoredKey) {
  struct Case {
    const char* name;
    const char* email;
    bool key_stored;
    bool logged_in;
  };
  const Case cases[] = {
      {"neither", "", false, false},
      {"e-mail without key", "ann@example.com", false, false},
      {"key without e-mail", "", true, false},
      {"both", "ann@example.com", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings([&](Settings& s) {
      s.server = kServer;
      s.email = c.email;
    });
    // Each case starts without a key, whatever the case before it or an earlier run stored.
    delete_api_key(kServer);
    if (c.key_stored) {
      ASSERT_TRUE(store_api_key(kServer, "key-1").ok());
    }
    EXPECT_EQ(get_state(app).logged_in, c.logged_in);
  }
  // A key stored for another server does not count.
  set_settings([&](Settings& s) { s.server = "https://other.example"; });
  // The last case left both the e-mail and the key for kServer in place, so the changed server
  // alone turns the answer to false.
  EXPECT_FALSE(get_state(app).logged_in);
}

TEST_F(StateTest, ChosenBlenderThatIsGoneGivesAnEmptyPath) {
  set_settings([&](Settings& s) { s.blender = (home.path() / "gone" / "blender").string(); });
  const UiState state = get_state(app);
  // Whether a Blender was chosen follows from the setting, not from the file's existence, so the
  // page can tell a vanished choice from no choice.
  EXPECT_TRUE(state.blender_chosen);
  EXPECT_EQ(state.blender_path, "");
}

TEST_F(StateTest, FullLogComesOldestFirst) {
  for (int i = 0; i < 250; ++i) append_log(*app.shared, "line " + std::to_string(i));
  const UiState state = get_state(app);
  ASSERT_EQ(state.log.size(), 200u);
  EXPECT_TRUE(state.log.front().ends_with("  line 50"));
  EXPECT_TRUE(state.log.back().ends_with("  line 249"));
}

// Paths and log lines are bytes here; the page needs valid UTF-8 text.
TEST(StateText, IllFormedUtf8IsShownAsReplacementCharacters) {
  // U+FFFD in UTF-8. The lone \xFF gives one such character, and so do the two bytes \xE2\x82
  // together, being the start of a single three-byte sequence.
  const std::string r = "\xEF\xBF\xBD";
  UiState state;
  state.blender_path = "/home/\xFF/blender";
  state.log = {"cut \xE2\x82"};
  const std::string text = serialize_ui_state(state);
  EXPECT_NE(text.find("\"blender_path\":\"/home/" + r + "/blender\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"log\":[\"cut " + r + "\"]"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane
