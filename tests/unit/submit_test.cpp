/*
 * Runs whole scene submissions against a test pool, with a shell script in Blender's place, and
 * checks stages, texts and received requests. submit_start works in the background on a shared
 * Submitter: a scene is collected into a staging folder, the user may be asked about missing
 * files, names are checked, and then content is uploaded and a job made. So a test starts a
 * submission, waits for a stage or the end, and then looks at the pool. A ready project ZIP skips
 * Blender. The closing tests cover a refused thread, the file dialog and the reading of a request.
 */
#include "submit/submit.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/submit_commands.hpp"
#include "foundation/json_text.hpp"
#include "fixtures/submit/submit_support.hpp"
#include "support/pool_suite.hpp"
#include "support/thread_limit.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::expect_child_passes;
using testing::is_thread_limited_child;
using testing::leave_no_room_for_threads;
using testing::read_file;
using testing::SubmitEnvironment;
using testing::TempDir;
using testing::wait_for_stage;
using testing::wait_until_finished;
using testing::write_file;

// A stand-in for Blender: the collection's out folder is its 7th argument. It
// writes the collected scene, notes that it ran, and prints `answer`.
fs::path fake_blender(const fs::path& folder, const std::string& answer, const std::string& extra = "") {
  const fs::path program = folder / "fake-blender";
  // The answer goes through a file that the script prints with cat, so its quotes and backslashes
  // never have to survive shell quoting.
  write_file(folder / "answer", answer + "\n");
  // Each run adds its third argument, the scene's path, as a line to blender-runs. The extra
  // commands come after the scene is written and before the answer is printed, so they can add
  // files beside the scene, delay the answer, or exit without giving one.
  write_file(program, "#!/bin/sh\n"
                      "echo \"$3\" >> '" + (folder / "blender-runs").string() + "'\n"
                      "printf 'BLENDER-v304 collected' > \"$7/scene.blend\"\n" +
                          extra + "\necho 'Blender 3.4.1'\ncat '" + (folder / "answer").string() + "'\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

const std::string kClean = R"(CORVANE_COLLECTED {"main": "scene.blend", "copied": [], "packed": 2, "missing": []})";
// The text contains a closing parenthesis followed by a quote, which would end a plain raw string
// early, hence the x delimiter.
const std::string kMissing =
    R"x(CORVANE_COLLECTED {"main": "scene.blend", "copied": [], "packed": 0, "missing": ["wood.png (used by image 'Wood')"]})x";

// Each test has its own Submitter and two folders: bin_ for the fake Blender and user_ for the
// scene. Keeping them apart lets the table tests wipe bin_ between cases without losing the scene.
class SubmitTest : public testing::PoolSuite {
 protected:
  void SetUp() override {
    PoolSuite::SetUp();
    write_file(scene_, "BLENDER-v304 the user's own scene");
  }

  // Counts only paths under /api/, so a result of 0 means that neither an upload was offered nor a
  // project or job created.
  std::size_t api_requests() {
    std::size_t n = 0;
    for (auto& request : pool_->requests()) n += request["path"].get<std::string>().starts_with("/api/");
    return n;
  }
  // The fake program creates this file on its first run, so its absence proves that Blender was
  // never started.
  bool blender_ran() const { return fs::exists(bin_.path() / "blender-runs"); }

  TempDir bin_;
  TempDir user_;
  // Built from user_, so it has to be declared after it.
  const fs::path scene_ = user_.path() / "shot.blend";
  std::shared_ptr<Submitter> submitter_ = std::make_shared<Submitter>();
};

TEST_F(SubmitTest, CleanSceneBecomesAQueuedJob) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean));
  // The time is kept as well as the content, because rewriting the scene with the same bytes would
  // still count as touching the user's file.
  const auto before = fs::last_write_time(scene_);
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_, "1-3")));
  const SubmitState done = wait_until_finished(*submitter_);
  EXPECT_EQ(done.state, "done") << done.text;
  ASSERT_TRUE(done.job_id.has_value());
  // Frames 1 to 3 at two per chunk give two chunks: 1-2 and 3 alone.
  EXPECT_EQ(done.text, "Job " + std::to_string(*done.job_id) +
                           " queued: 2 chunks. Saved in Blender 3.4.1, so workers need that version or newer.");
  EXPECT_EQ(done.progress, 1.0);
  const auto jobs = pool_->requests_to("POST", "/api/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // The body is compared as text, so the order of the keys and the absence of blanks are part of
  // the check.
  EXPECT_NE(jobs[0]["body"].get<std::string>().find(R"("frame_end":3,"frame_start":1,"frames_per_chunk":2,"mode":"frames","name":"shot")"),
            std::string::npos)
      << jobs[0]["body"];
  EXPECT_TRUE(pool_->requests_to("POST", "/api/blobs/uploads")[0]["body"].get<std::string>().starts_with(
      R"({"kind":"blend","sha256":")"));
  EXPECT_EQ(read_file(scene_), "BLENDER-v304 the user's own scene");
  EXPECT_EQ(fs::last_write_time(scene_), before);
  EXPECT_FALSE(fs::exists(env.home() / "staging")) << "emptied after the submission";
  EXPECT_TRUE(fs::exists(env.home() / "scripts" / "collect_task.py"));
}

TEST_F(SubmitTest, DecliningMissingFilesSendsNothing) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kMissing));
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
  // The submission now stands still until it gets a decision, so the state can be examined without
  // a race.
  const SubmitState asking = wait_for_stage(*submitter_, {"missing"});
  EXPECT_EQ(asking.text,
            "These files are used by the scene but aren't on this PC either, so they would render bright purple:");
  EXPECT_EQ(asking.missing, (std::vector<std::string>{"wood.png (used by image 'Wood')"}));

  // A second click while the question waits is refused and changes nothing.
  auto second = submit_start(submitter_, testing::animation_request(scene_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a submission is already running");
  EXPECT_EQ(testing::state_of(*submitter_).state, "missing");

  // Refusing the second click must leave the first submission waiting, so this answer still
  // reaches it.
  testing::decide(*submitter_, false);
  const SubmitState declined = wait_until_finished(*submitter_);
  EXPECT_EQ(declined.state, "idle");
  EXPECT_EQ(declined.text,
            "Not submitted. Fix the paths in Blender (File > External Data > Find Missing Files), save, and try again.");
  EXPECT_FALSE(declined.job_id.has_value());
  EXPECT_EQ(declined.missing, asking.missing) << "the list stays until the next submission";
  // The question comes before the first request, so a refusal leaves no trace on the pool.
  EXPECT_EQ(api_requests(), 0u);
}

TEST_F(SubmitTest, AnsweringYesGoesOnAndANewSubmissionStartsClean) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kMissing));
  // A decision left from before must not answer the next question.
  testing::decide(*submitter_, false);
  // Waiting for the missing stage proves that the question was really asked: if the old refusal
  // still counted, the submission would end as idle instead.
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
  wait_for_stage(*submitter_, {"missing"});
  testing::decide(*submitter_, true);
  const SubmitState done = wait_until_finished(*submitter_);
  ASSERT_EQ(done.state, "done") << done.text;
  EXPECT_EQ(done.missing.size(), 1u);

  fs::remove(bin_.path() / "fake-blender");
  // The two seconds of sleep keep the submission in its collecting stage long enough to be read.
  // The empty answer then makes it end in an error.
  fake_blender(bin_.path(), "", "sleep 2");
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
  // Read straight after the start, so submit_start itself has to clear the old text, list,
  // progress and job number before it returns.
  const SubmitState fresh = testing::state_of(*submitter_);
  EXPECT_EQ(fresh.state, "collecting");
  EXPECT_EQ(fresh.text, "");
  EXPECT_TRUE(fresh.missing.empty());
  EXPECT_EQ(fresh.progress, 0.0);
  EXPECT_FALSE(fresh.job_id.has_value());
  // Waiting for the end matters even though the result is secondary: the environment must not go
  // away under a submission that is still running.
  EXPECT_EQ(wait_until_finished(*submitter_).state, "error");
}

TEST_F(SubmitTest, LeftoverStagingIsGoneBeforeBlenderRuns) {
  // The extra command looks in the parent of the out folder, which is the staging folder. If the
  // old file is still there, the script exits before it prints its answer, and the submission
  // can't reach done.
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean,
                                             "ls \"$7/..\" | grep -q leftover && echo LEFTOVER && exit 1"));
  write_file(env.home() / "staging" / "leftover", "from an earlier run");
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
  const SubmitState done = wait_until_finished(*submitter_);
  EXPECT_EQ(done.state, "done") << done.text;
  EXPECT_FALSE(fs::exists(env.home() / "staging"));
}

TEST_F(SubmitTest, FailuresEndInTheErrorStageAndLeaveNoStaging) {
  // The text is only the expected start of the message, so a case can leave out what follows, such
  // as the rejected answer itself.
  struct Case {
    const char* label;
    std::string answer;
    std::string path;
    std::string text;
  };
  const std::string prefix = "unexpected answer from collect_task.py: ";
  // Linux file systems commonly limit a name to 255 bytes, so 300 makes the system call itself
  // fail. For the chosen scene this must read like an absent file and not escape as an exception;
  // for a collected name the system's own reason is shown. The name with ../ is refused as an
  // answer, before it is used as a path.
  const Case cases[] = {
      {"empty path", kClean, "", "Choose a .blend file first."},
      {"absent scene", kClean, "/no/such/scene.blend", "Choose a .blend file first."},
      {"no answer", "Error: File format is not supported", scene_.string(),
       "Blender couldn't prepare the scene:\nBlender 3.4.1\nError: File format is not supported\n"},
      {"name that climbs out",
       R"(CORVANE_COLLECTED {"main": "../../settings.json", "copied": [], "packed": 0, "missing": []})",
       scene_.string(), prefix},
      {"scene not there", R"(CORVANE_COLLECTED {"main": "other.blend", "copied": [], "packed": 0, "missing": []})",
       scene_.string(), std::strerror(ENOENT)},
      {"scene path with a name part of 300 bytes", kClean, (user_.path() / (std::string(300, 's') + ".blend")).string(),
       "Choose a .blend file first."},
      {"collected name of 300 bytes",
       R"(CORVANE_COLLECTED {"main": ")" + std::string(300, 'c') + R"(.blend", "copied": [], "packed": 0, "missing": []})",
       scene_.string(), std::strerror(ENAMETOOLONG)},
  };
  for (const auto& c : cases) {
    // The pool and the fake's folder start afresh for each case, so the counts and the run marker
    // belong to that case alone.
    pool_->reset();
    fs::remove_all(bin_.path());
    fs::create_directories(bin_.path());
    // Made inside the loop so that each case gets a home of its own; it has to outlive the
    // submission, which is why the end is awaited in the same round.
    SubmitEnvironment env(*pool_, fake_blender(bin_.path(), c.answer));
    auto request = testing::animation_request(c.path);
    ASSERT_TRUE(submit_start(submitter_, request)) << c.label;
    const SubmitState failed = wait_until_finished(*submitter_);
    EXPECT_EQ(failed.state, "error") << c.label;
    EXPECT_TRUE(failed.text.starts_with(c.text)) << c.label << ": " << failed.text;
    EXPECT_FALSE(fs::exists(env.home() / "staging")) << c.label;
    EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 0u) << c.label;
  }
}

// Names Linux allows but every worker refuses: the submission stops before
// anything is sent and says which file to rename.
TEST_F(SubmitTest, NamesThatWorkersRefuseStopTheSubmissionBeforeAnyUpload) {
  struct Case {
    std::string main;
    std::string copied;  // under assets/001; empty: the scene alone
    std::string named;   // in the text; empty: the submission goes through
  };
  // With more than one bad part the first in the path is reported: wood?/tex./oak.png names the
  // folder wood?, not tex. behind it. The last rows show that the rule for the scene's own name
  // applies only when other files travel with it.
  const Case cases[] = {
      {"scene.blend", "wood:1.png", "\"wood:1.png\""},
      {"scene.blend", "back\\slash.png", "\"back\\slash.png\""},
      {"scene.blend", "what?.png", "\"what?.png\""},
      {"scene.blend", "star*.exr", "\"star*.exr\""},
      {"scene.blend", "say \"hi\".png", "\"say \"hi\".png\""},
      {"scene.blend", "<less.png", "\"<less.png\""},
      {"scene.blend", "more>.png", "\"more>.png\""},
      {"scene.blend", "pipe|.png", "\"pipe|.png\""},
      {"scene.blend", "blank at the end.png ", "\"blank at the end.png \""},
      {"scene.blend", "dot at the end.", "\"dot at the end.\""},
      {"scene.blend", "tab\there.png", "\"tab\there.png\""},
      {"scene.blend", "line\nbreak.png", "\"line\nbreak.png\""},
      {"shot|2.blend", "wood.png", "\"shot|2.blend\""},
      // A folder's name is refused, not the file's inside it.
      {"scene.blend", "Textures: wood/oak.png", "the folder name \"Textures: wood\""},
      {"scene.blend", "tex./oak.png", "the folder name \"tex.\""},
      {"scene.blend", "wood/tex ./oak.png", "the folder name \"tex .\""},
      {"scene.blend", "wood?/tex./oak.png", "the folder name \"wood?\""},
      {"scene.blend", "wood/oak?.png", "the file name \"oak?.png\""},
      // allowed names go through
      {"scene.blend", "wood (final) #2 ünï.png", ""},
      // Alone, the scene reaches the pool as content: workers name it by its hash.
      {"shot:1.blend", "", ""},
      {"take\x01 \"2\"?.blend ", "", ""},
  };
  for (const auto& c : cases) {
    pool_->reset();
    fs::remove_all(bin_.path());
    fs::create_directories(bin_.path());
    json answer = {{"main", c.main}, {"copied", json::array()}, {"packed", 0}, {"missing", json::array()}};
    // The folder is in double quotes so that $7 is expanded, and the name in single quotes so that
    // *, ?, |, backslash and line breaks stay literal, as in "$7/"'star*.exr'. A name with a
    // single quote would break this.
    std::string extra = "printf 'BLENDER-v304' > \"$7/\"'" + c.main + "'";
    if (!c.copied.empty()) {
      answer["copied"].push_back("assets/001/" + c.copied);
      const std::string copied = "\"$7/assets/001/\"'" + c.copied + "'";
      // dirname makes the nested folders too: for wood/tex ./oak.png it creates
      // assets/001/wood/tex followed by a blank.
      extra += "\nmkdir -p \"$(dirname " + copied + ")\" && printf 'texture' > " + copied;
    }
    // dump escapes control characters, so a name with a line break still gives an answer on one
    // line.
    SubmitEnvironment env(*pool_, fake_blender(bin_.path(), "CORVANE_COLLECTED " + answer.dump(), extra));
    ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
    const SubmitState finished = wait_until_finished(*submitter_);
    EXPECT_FALSE(fs::exists(env.home() / "staging")) << c.copied;
    if (c.named.empty()) {
      EXPECT_EQ(finished.state, "done") << c.main << " " << c.copied << ": " << finished.text;
      // A project is assembled only when files were copied along; a scene alone goes straight to a
      // job.
      EXPECT_EQ(pool_->requests_to("POST", "/api/projects").size(), c.copied.empty() ? 0u : 1u);
      EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 1u) << c.main;
      continue;
    }
    EXPECT_EQ(finished.state, "error") << c.main << " " << c.copied;
    EXPECT_NE(finished.text.find(c.named), std::string::npos) << finished.text;
    EXPECT_TRUE(finished.text.starts_with("Workers can't use the")) << finished.text;
    // The message has to state the whole rule, so that the user can pick a valid name at the first
    // try.
    EXPECT_NE(finished.text.find("without \\ : * ? \" < > | or control characters, and not ending in a blank or a dot"),
              std::string::npos)
        << finished.text;
    EXPECT_EQ(api_requests(), 0u) << "nothing reaches the pool for " << c.named;
  }
}

// Names that are not UTF-8 reach the pool with U+FFFD, on the file-by-file
// road and in the ZIP alike: the check compares the names as sent.
TEST_F(SubmitTest, NamesAsSentAreCheckedBeforeAnyUploadOnEitherRoad) {
  // The three bytes of U+FFFD in UTF-8.
  const std::string replaced = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> copied;  // the files under assets/001
    std::vector<std::string> named;   // in the text; empty: the submission goes through
  };
  // In the first case both names turn into the same text once sent, so one file would take the
  // place of the other. In the long one, 130 replaced bytes make 390, which with .png (4) and
  // assets/001/ (11) gives 405, over the limit of 400. An empty list of parts means that the
  // submission must succeed.
  const Case cases[] = {
      {{"caf\xE9.png", "caf\xE8.png"},
       {"\"caf\\xE9.png\"", "\"caf\\xE8.png\"", "\"caf" + replaced + ".png\"", "Workers can't tell apart"}},
      // A real U+FFFD is what the replaced byte turns into.
      {{"caf\xE9.png", "caf" + replaced + ".png"}, {"\"caf\\xE9.png\" and \"caf" + replaced + ".png\""}},
      // A cut-off sequence of three bytes becomes one U+FFFD, like a single byte.
      {{"\xE9.exr", "\xF0\x9F\x98.exr"}, {"\"\\xE9.exr\"", "\"\\xF0\\x9F\\x98.exr\"", "\"" + replaced + ".exr\""}},
      // 134 bytes here, 405 with the folder once each \xE9 takes three.
      {{std::string(130, '\xE9') + ".png"}, {"\"\\xE9\\xE9\\xE9", "longer than 400 bytes", "shorter name"}},
      // Composed and replaced forms are different names: both go.
      {{"caf\xC3\xA9.png", "caf\xE9.png"}, {}},
  };
  // Each case runs twice, because the names are sent in different ways on the two roads but must
  // be judged alike.
  for (const bool projects : {true, false}) {
    for (const auto& c : cases) {
      pool_->reset();
      // Set after the reset and before the start, so that this submission takes the ZIP road.
      if (!projects) pool_->call("submit_config", {{"projects", 405}});
      fs::remove_all(bin_.path());
      fs::create_directories(bin_.path());
      json answer = {{"main", "scene.blend"}, {"copied", json::array()}, {"packed", 0}, {"missing", json::array()}};
      std::string extra = "mkdir -p \"$7/assets/001\"";
      for (const auto& name : c.copied) {
        // JSON text must be valid UTF-8, so the answer can carry only the replaced form, while the
        // file below is created with its raw bytes. The \xE9 and \xE8 expected in the messages can
        // therefore come only from the names on disk.
        answer["copied"].push_back("assets/001/" + json_text::lossy_utf8(name));
        // Each file contains its own name, so two files differ in content as well. The name also
        // serves as printf's format, so it must not contain a percent sign.
        extra += "\nprintf '" + name + "' > \"$7/assets/001/\"'" + name + "'";
      }
      SubmitEnvironment env(*pool_, fake_blender(bin_.path(), "CORVANE_COLLECTED " + answer.dump(), extra));
      ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
      const SubmitState finished = wait_until_finished(*submitter_);
      const std::string label = json_text::lossy_utf8(c.copied[0]) + (projects ? " file by file" : " zipped");
      if (c.named.empty()) {
        EXPECT_EQ(finished.state, "done") << label << ": " << finished.text;
        EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 1u) << label;
        // On the ZIP road no list of files is sent as JSON, so there are no paths to compare.
        if (!projects) continue;
        const auto assembled = pool_->requests_to("POST", "/api/projects");
        ASSERT_EQ(assembled.size(), 1u);
        const json body = json::parse(assembled[0]["body"].get<std::string>());
        std::vector<std::string> paths;
        for (const auto& file : body["files"]) paths.push_back(file["path"]);
        // The paths come in byte order: \xC3 sorts before the \xEF that begins U+FFFD, and assets
        // before scene.
        EXPECT_EQ(paths, (std::vector<std::string>{"assets/001/caf\xC3\xA9.png", "assets/001/caf" + replaced + ".png",
                                                   "scene.blend"}));
        continue;
      }
      EXPECT_EQ(finished.state, "error") << label;
      for (const auto& part : c.named)
        EXPECT_NE(finished.text.find(part), std::string::npos) << part << " in " << finished.text;
      EXPECT_EQ(api_requests(), 0u) << "nothing reaches the pool for " << label;
    }
  }
}

TEST_F(SubmitTest, NotLoggedIn) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean));
  // The environment comes first and the key is removed after it, so that this submission finds
  // none for the pool.
  delete_api_key(pool_->url());
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(scene_)));
  const SubmitState failed = wait_until_finished(*submitter_);
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.text, "Not logged in.");
  // The missing login is noticed before the slow collecting starts.
  EXPECT_FALSE(blender_ran());
}

TEST_F(SubmitTest, ProjectZipGoesUpUnchangedWithoutBlender) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean));
  // The capital letters check that the ending is recognised whatever its case. The job's name
  // below is the file name without it.
  const fs::path zip = user_.path() / "Project.ZIP";
  // A real archive with a scene at its top, so the pool can make chunks of it.
  {
    TempDir source;
    write_file(source.path() / "main.blend", "BLENDER-v304");
    ASSERT_EQ(std::system(("cd '" + source.path().string() + "' && python3 -m zipfile -c '" + zip.string() +
                           "' main.blend")
                              .c_str()),
              0);
  }
  const std::string bytes = read_file(zip);
  // With no frames given, the range is left to the scene, which the final text has to mention.
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(zip, "")));
  const SubmitState done = wait_until_finished(*submitter_);
  EXPECT_EQ(done.state, "done") << done.text;
  EXPECT_FALSE(blender_ran());
  EXPECT_NE(done.text.find("the frame range is read from the scene"), std::string::npos) << done.text;
  const auto offer = pool_->requests_to("POST", "/api/blobs/uploads");
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_TRUE(offer[0]["body"].get<std::string>().starts_with(R"({"kind":"zip",)"));
  const auto job = pool_->requests_to("POST", "/api/jobs");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_NE(job[0]["body"].get<std::string>().find(R"("name":"Project")"), std::string::npos);
  EXPECT_EQ(read_file(zip), bytes);
}

TEST_F(SubmitTest, AFileNamedJustDotZipIsAScene) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean));
  // For std::filesystem a name that only starts with a dot has no extension, so this file isn't
  // taken for an archive and goes through Blender.
  const fs::path dot_zip = user_.path() / ".zip";
  write_file(dot_zip, "BLENDER-v304");
  ASSERT_TRUE(submit_start(submitter_, testing::animation_request(dot_zip)));
  EXPECT_EQ(wait_until_finished(*submitter_).state, "done");
  EXPECT_EQ(read_file(bin_.path() / "blender-runs"), dot_zip.string() + "\n");
}

TEST_F(SubmitTest, BadRenderSettingsFailAfterTheUpload) {
  SubmitEnvironment env(*pool_, fake_blender(bin_.path(), kClean));
  // A range without an end can't be read. The frames are looked at after the upload, so one upload
  // is offered but no job is made.
  auto request = testing::animation_request(scene_, "1-");
  ASSERT_TRUE(submit_start(submitter_, request));
  const SubmitState failed = wait_until_finished(*submitter_);
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.text, "Frames must look like 1-250.");
  EXPECT_EQ(pool_->requests_to("POST", "/api/blobs/uploads").size(), 1u);
  EXPECT_EQ(pool_->requests_to("POST", "/api/jobs").size(), 0u);
}

// When the system refuses the submission thread, the slot is freed again and
// the stage says why.
TEST(SubmitStartTest, AThreadTheSystemRefusesLeavesTheSlotFree) {
  // The limit on threads would hit the whole test process, so it is applied in a child process
  // that runs only the matching test.
  expect_child_passes("SubmitStartChild.*");
}

// The child side of AThreadTheSystemRefusesLeavesTheSlotFree.
TEST(SubmitStartChild, RefusedThread) {
  // In an ordinary run this test is found as well, and must not limit the threads of the tests
  // around it.
  if (!is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  auto submitter = std::make_shared<Submitter>();
  // From here on a new thread can't be started, so submit_start has to take its failure path.
  ASSERT_TRUE(leave_no_room_for_threads(4 << 20));

  // The stage says why; the call itself succeeds, so the page hears it once.
  ASSERT_TRUE(submit_start(submitter, testing::animation_request("/tmp/shot.blend")));
  EXPECT_FALSE(submitter->submitting.load()) << "a later submission may start";
  // No submission thread exists, so the state can be read directly.
  EXPECT_EQ(submitter->state.state, "error");
  EXPECT_TRUE(submitter->state.text.starts_with("can't start the submission: "))
      << submitter->state.text;
}

// Answers a file request with a preset path and keeps the title and filters it was given, so the
// dialog can be checked without a window.
class RecordingDialogs : public Dialogs {
 public:
  std::optional<fs::path> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override {
    // The parameters hide the members of the same name, hence this->.
    this->title = title;
    this->filters = filters;
    return answer;
  }
  std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<fs::path> answer;
  std::string title;
  std::vector<FileFilter> filters;
};

TEST(ChooseSceneTest, TitleFiltersAndAnswers) {
  RecordingDialogs dialogs;
  dialogs.answer = "/home/ada/shot.blend";
  EXPECT_EQ(choose_scene(dialogs), "/home/ada/shot.blend");
  EXPECT_EQ(dialogs.title, "Choose the scene to render");
  ASSERT_EQ(dialogs.filters.size(), 2u);
  EXPECT_EQ(dialogs.filters[0].name, "Blender scene");
  EXPECT_EQ(dialogs.filters[0].extensions, std::vector<std::string>{"blend"});
  EXPECT_EQ(dialogs.filters[1].name, "Project zip");
  EXPECT_EQ(dialogs.filters[1].extensions, std::vector<std::string>{"zip"});
  // An empty answer stands for a dialog closed without a choice.
  dialogs.answer.reset();
  EXPECT_EQ(choose_scene(dialogs), std::nullopt);
  // The byte \xff never occurs in UTF-8, so this path can't be passed on as text and must count as
  // no choice.
  dialogs.answer = "/home/ada/\xff.blend";
  EXPECT_EQ(choose_scene(dialogs), std::nullopt);
}

TEST(SubmitStartCommandTest, RequestIsReadBeforeAnythingStarts) {
  AppContext app;
  app.submitter = std::make_shared<Submitter>();
  auto refused = submit_start_command(app, json{{"path", "a"}, {"name", ""}, {"still", "no"}, {"frames", ""},
                                                {"tiles", ""}});
  EXPECT_FALSE(refused.ok);
  // The refusal comes from reading the arguments into the Request type, before submit_start is
  // reached.
  EXPECT_NE(refused.text.find("struct Request"), std::string::npos) << refused.text;
  EXPECT_FALSE(app.submitter->submitting.load());
  // The stage is still the empty one of a new Submitter. A submission that had started would have
  // left a word here, such as error or idle.
  EXPECT_EQ(app.submitter->state.state, "");
}

}  // namespace
}  // namespace corvane
