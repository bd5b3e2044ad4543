/*
 * Checks how a scene is collected for submission, in three stages. The first covers reading the
 * answer that collect_task.py prints: read_collected() searches the whole output for the
 * CORVANE_COLLECTED line, and parse_collected() takes just the JSON. The second gives
 * run_collection() small shell scripts in place of Blender, to see the arguments, errors and time
 * limit. The third uses the real Blender on scenes that are made once for the suite, collects one
 * into an output folder and opens the result again to look inside.
 */
#include "submit/collect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/submit/submit_support.hpp"
#include "foundation/json_text.hpp"
#include "platform/child_process.hpp"
#include "shared/script_output.hpp"
#include "shared/scripts.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::snapshot;
using testing::source_dir;
using testing::TempDir;
using testing::write_file;

// Only the CollectSceneTest tests start this program. Without it their suite set-up fails.
const fs::path kBlender = "/usr/bin/blender";

TEST(ReadCollectedTest, FindsAndReadsTheAnswerLine) {
  struct Case {
    std::string output;
    Collected expected;
  };
  // The first case puts the answer between other lines and ends it with \r\n, which must not
  // disturb the JSON. 4294967295 is the largest unsigned 32-bit number, so the count must not pass
  // through a signed int. In list form the order is main, copied, packed, missing.
  const Case cases[] = {
      {"Blender 3.4.1\nCORVANE_COLLECTED {\"main\": \"a.blend\", \"copied\": [\"assets/001/x.png\"], "
       "\"packed\": 2, \"missing\": [\"m.png (used by image 'M')\"]}\r\nBlender quit\n",
       {"a.blend", {"assets/001/x.png"}, 2, {"m.png (used by image 'M')"}}},
      // any member order, extra members ignored, white space around
      {"CORVANE_COLLECTED   {\"packed\": 4294967295, \"x\": {}, \"missing\": [], \"copied\": [], \"main\": \"b\"}  ",
       {"b", {}, 4294967295u, {}}},
      // the four values as a list
      {"CORVANE_COLLECTED [\"c.blend\", [], 0, [\"q\"]]", {"c.blend", {}, 0, {"q"}}},
      // the first of two answer lines counts
      {"CORVANE_COLLECTED [\"first\", [], 1, []]\nCORVANE_COLLECTED [\"second\", [], 2, []]\n",
       {"first", {}, 1, {}}},
  };
  for (const auto& c : cases) {
    auto collected = read_collected(c.output);
    ASSERT_TRUE(collected) << c.output << "\n" << collected.error();
    EXPECT_EQ(collected->main, c.expected.main);
    EXPECT_EQ(collected->copied, c.expected.copied);
    EXPECT_EQ(collected->packed, c.expected.packed);
    EXPECT_EQ(collected->missing, c.expected.missing);
  }
}

TEST(ReadCollectedTest, NoAnswerLineShowsTheEndOfTheOutput) {
  const std::string prefix = "Blender couldn't prepare the scene:\n";
  EXPECT_EQ(read_collected("").error(), prefix);
  // Of these 3500 + 1500 = 5000 characters only the last 1500 may be shown, so the expected text
  // has no 'a' from the output.
  std::string long_output(3500, 'a');
  long_output += std::string(1500, 'z');
  EXPECT_EQ(read_collected(long_output).error(), prefix + std::string(1500, 'z'));
  // The marker counts only as a whole word at the start of a line. Here it runs straight into the
  // JSON, follows other text or is the beginning of a longer word, so these lines are shown as
  // plain output.
  for (const char* hidden : {"CORVANE_COLLECTED{\"main\":1}", "x CORVANE_COLLECTED [\"a\",[],0,[]]",
                             "CORVANE_COLLECTEDX [\"a\",[],0,[]]"})
    EXPECT_EQ(read_collected(hidden).error(), prefix + hidden);
  // Invalid UTF-8 reaches the user replaced, never cut inside a character.
  EXPECT_EQ(read_collected("oops \xff").error(), prefix + "oops \xef\xbf\xbd");
}

TEST(ReadCollectedTest, MalformedAnswersAreRefused) {
  const std::string good_rest = R"("copied": [], "packed": 1, "missing": [])";
  // 4294967296 is one more than the count can hold and must be refused, not wrapped to 0. 1.0 is
  // refused despite being whole. The list form needs its four values, and text after a complete
  // object makes the answer invalid.
  const char* bad[] = {
      R"({"copied": [], "packed": 1, "missing": []})",                   // main missing
      R"({"main": "a", "copied": [], "packed": -1, "missing": []})",     // negative
      R"({"main": "a", "copied": [], "packed": 1.5, "missing": []})",    // fraction
      R"({"main": "a", "copied": [], "packed": 1.0, "missing": []})",    // written as a float
      R"({"main": "a", "copied": [], "packed": 4294967296, "missing": []})",
      R"({"main": "a", "copied": [1], "packed": 1, "missing": []})",     // list of non-strings
      R"({"main": "a", "copied": "x", "packed": 1, "missing": []})",
      R"({"main": null, "copied": [], "packed": 1, "missing": []})",
      R"({"main": "a", "main": "b", "copied": [], "packed": 1, "missing": []})",  // twice
      R"({"main": "a", "copied": [], "packed": 1, "missing": []} trailing)",
      R"(["a", [], 1])",
      R"("a")",
      R"({"main": "a", )",
  };
  for (const char* answer : bad) {
    auto collected = read_collected(std::string("CORVANE_COLLECTED ") + answer);
    ASSERT_FALSE(collected) << answer;
    EXPECT_TRUE(collected.error().starts_with("unexpected answer from collect_task.py: ")) << collected.error();
    // Something must follow the prefix, so that the user gets a reason and not just the statement
    // that the answer was unexpected.
    EXPECT_GT(collected.error().size(), std::string("unexpected answer from collect_task.py: ").size());
  }
}

TEST(ReadCollectedTest, EveryRepeatOfTheFourIsRefused) {
  struct Case {
    const char* answer;
    const char* text;  // empty: accepted
  };
  // A finished nlohmann::json object holds one value per name, so repeats have to be noticed while
  // the text is read. In the third case `missing` is repeated earlier in the text, yet the error
  // names `packed`: the report doesn't follow the order in the text. Repeats inside another
  // member's value, as in "y", don't matter.
  const Case cases[] = {
      {R"({"main": "a", "main": "b", "copied": [], "packed": 1, "missing": []})", "`main` is given twice"},
      // a repeated other member is ignored, but must not hide a later repeat of the four
      {R"({"x": 1, "x": 2, "main": "a", "main": "b", "copied": [], "packed": 1, "missing": []})",
       "`main` is given twice"},
      {R"({"missing": [], "missing": [], "main": "a", "copied": [], "packed": 1, "packed": 2})",
       "`packed` is given twice"},
      {R"({"main": "a", "copied": [], "packed": 1, "missing": [], "copied": []})", "`copied` is given twice"},
      {R"({"x": 1, "x": 2, "main": "a", "copied": [], "packed": 1, "missing": []})", ""},
      {R"({"main": "a", "copied": [], "packed": 1, "missing": [], "y": {"main": 1, "main": 2}})", ""},
  };
  for (const auto& c : cases) {
    auto collected = parse_collected(c.answer);
    if (*c.text == '\0') {
      EXPECT_TRUE(collected) << c.answer << ": " << collected.error();
    } else {
      ASSERT_FALSE(collected) << c.answer;
      EXPECT_EQ(collected.error(), c.text) << c.answer;
    }
  }
}

// Whatever Blender prints, the text the user sees is short and valid UTF-8.
TEST(ReadCollectedTest, HostileAnswersGiveShortValidTexts) {
  const std::string prefix = "unexpected answer from collect_task.py: ";
  // Nesting this deep could use up the stack of a parser that calls itself for each level, so it
  // must be refused by a limit on depth.
  const std::string deep = std::string(85000, '[') + std::string(85000, ']');
  struct Case {
    const char* label;
    std::string answer;
  };
  // The answers are wrong in ways that tempt an error text to become huge or invalid: quoting a
  // long value in full, cutting it between the two bytes of an ü, or repeating broken bytes.
  // "\xEF\xBF" is the beginning of a three-byte character without its last byte. The 128 brackets
  // lie inside the object, which makes 129 levels.
  const Case cases[] = {
      {"nested far too deep as packed",
       R"({"main": "a", "copied": [], "packed": )" + deep + R"(, "missing": []})"},
      {"nested far too deep as the whole answer", deep},
      {"nested one level too deep", R"({"main": "a", "copied": [], "packed": )" + std::string(128, '[') +
                                        std::string(128, ']') + R"(, "missing": []})"},
      {"a long value quoted", R"({"main": "a", "copied": [], "packed": ")" + std::string(100000, 'p') +
                                  R"(", "missing": []})"},
      {"a long value of letters beyond ASCII quoted",
       R"({"main": "a", "copied": [], "packed": [")" + [] {
         std::string text;
         for (int i = 0; i < 5000; ++i) text += "\xC3\xBC";
         return text;
       }() + R"("], "missing": []})"},
      {"a long broken token", R"({"main": "a", "copied": [], "packed": 1, "missing": [], )" +
                                  std::string(100000, 'k')},
      {"bytes that are not UTF-8 at the start", "\xEF\xBF {}"},
      {"bytes that are not UTF-8 inside", "{\"main\": \xff\xfe}"},
  };
  for (const auto& c : cases) {
    auto collected = read_collected("Blender 3.4.1\nCORVANE_COLLECTED " + c.answer + "\nBlender quit\n");
    ASSERT_FALSE(collected) << c.label;
    const std::string& text = collected.error();
    EXPECT_TRUE(text.starts_with(prefix)) << c.label << ": " << text;
    // The size is in bytes and includes the prefix, so even the answer with 100000 letters must
    // shrink to a short quote.
    EXPECT_LT(text.size(), 600u) << c.label << ": " << text;
    EXPECT_TRUE(json_text::is_valid_utf8(text)) << c.label << ": " << text;
  }
  // Nesting up to the limit is read as usual: here it is only the wrong type.
  const std::string at_limit = R"({"main": "a", "copied": [], "packed": )" + std::string(127, '[') +
                               std::string(127, ']') + R"(, "missing": []})";
  // The object and 127 brackets make 128 levels, one fewer than the refused case above. The error
  // is therefore about the type, and its quote of the 254 brackets is cut, which the "…" at the
  // end shows.
  auto refused = parse_collected(at_limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("`packed` must be a whole number from 0 to 4294967295, not [[[["))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("…")) << refused.error();
}

// A stand-in for Blender that the collection starts like the real one.
fs::path fake_blender(const fs::path& folder, const std::string& body) {
  const fs::path program = folder / "blender";
  // The first line lets the system start the file as a program, and the mode set below gives it
  // the right to run.
  write_file(program, "#!/bin/sh\n" + body + "\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST(RunCollectionTest, CommandLineAndFailures) {
  TempDir dir;
  CollectionRun run;
  run.scene = "/scenes/my shot.blend";
  run.script = "/data/scripts/collect_task.py";
  run.out_dir = "/data/staging/project";
  EXPECT_EQ(collection_arguments(run),
            (std::vector<std::string>{"-b", "--disable-autoexec", "/scenes/my shot.blend", "--python",
                                      "/data/scripts/collect_task.py", "--", "/data/staging/project"}));

  // The arguments arrive as given, and only standard output is read.
  run.blender = fake_blender(dir.path(), R"(echo "noise on stderr" >&2
printf 'CORVANE_COLLECTED ["%s", [], %s, []]\n' "$3" "$#")");
  // The script answers with its third argument as main and its argument count as packed. The
  // scene's path contains a space, so getting it back whole, with a count of 7, shows that no
  // shell split the command line.
  auto echoed = run_collection(run);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->main, "/scenes/my shot.blend");
  EXPECT_EQ(echoed->packed, 7u);

  // The script prints no answer line, so its ordinary output becomes the explanation.
  run.blender = fake_blender(dir.path(), "echo 'Error: cannot read file'; exit 1");
  EXPECT_EQ(run_collection(run).error(), "Blender couldn't prepare the scene:\nError: cannot read file\n");

  // A program that can't be started gives a different error from one that ran without an answer.
  run.blender = dir.path() / "no-such-blender";
  auto absent = run_collection(run);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("can't run Blender: ")) << absent.error();
}

TEST(RunCollectionTest, ABlenderThatNeverEndsIsStoppedAtTheLimit) {
  TempDir dir;
  CollectionRun run;
  run.blender = fake_blender(dir.path(), "sleep 300");
  run.scene = dir.path() / "a.blend";
  run.script = dir.path() / "collect_task.py";
  run.out_dir = dir.path() / "project";
  // Far below the 300 seconds the script sleeps, so only the limit can end it. The message repeats
  // the limit that was set.
  run.time_limit = std::chrono::seconds(1);
  auto stopped = run_collection(run);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Blender didn't finish collecting the scene within 1 s, so it was stopped.");
  EXPECT_EQ(kCollectTimeLimit, std::chrono::minutes(120));
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list. Folders are left out, which is why an empty assets folder needs a check of its own.
  std::sort(names.begin(), names.end());
  return names;
}

// Scenes made by Blender itself, once for all tests; then each test collects
// one of them with the real Blender and the carried collect_task.py.
class CollectSceneTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since starting Blender to build the scenes is
  // slow. The tests share the result and must leave it unchanged, which collect() checks for the
  // scene folder it uses.
  static void SetUpTestSuite() {
    scenes_ = new TempDir;
    ChildProcessOptions make;
    make.program = kBlender;
    make.arguments = {"-b", "--factory-startup", "--python",
                      (source_dir() / "tests/fixtures/submit/make_scenes.py").string(), "--",
                      scenes_->path().string()};
    auto made = run_child_process(make);
    // The script's own closing words are the sign of success, because Blender can exit normally
    // although a Python script failed.
    ASSERT_TRUE(made && made->standard_output.find("SCENES READY") != std::string::npos)
        << (made ? made->standard_output + made->standard_error : made.error());
    ASSERT_TRUE(write_scripts(scenes_->path() / "scripts"));
  }
  static void TearDownTestSuite() { delete scenes_; }

  // Collects scenes/<scene> into a fresh out folder, checking on the way that
  // nothing of the user's own files changed.
  Result<Collected> collect(const std::string& scene) {
    // Taken before Blender starts and compared after it ends, whether or not the collection
    // succeeded.
    const auto before = snapshot(scenes_->path() / fs::path(scene).parent_path());
    CollectionRun run;
    run.blender = kBlender;
    run.scene = scenes_->path() / scene;
    run.script = scenes_->path() / "scripts" / "collect_task.py";
    run.out_dir = out_.path() / "project";
    // The output folder exists before the script is started. A test that collects twice must
    // remove it in between, or files of the first scene would stay in the second project.
    fs::create_directories(run.out_dir);
    auto collected = run_collection(run);
    EXPECT_EQ(snapshot(scenes_->path() / fs::path(scene).parent_path()), before)
        << "the user's scene folder must not change";
    return collected;
  }

  // Opens the collected scene in a second Blender process and returns what inspect_scene.py
  // reports about it. This checks the saved file itself and not just the collection's answer. If
  // Blender can't start or prints no marker line, the result is a null value, and the caller's
  // checks of its members fail.
  json inspect(const std::string& collected_scene) {
    ChildProcessOptions look;
    look.program = kBlender;
    look.arguments = {"-b", (out_.path() / "project" / collected_scene).string(), "--python",
                      (source_dir() / "tests/fixtures/submit/inspect_scene.py").string()};
    auto looked = run_child_process(look);
    if (!looked) return json();
    auto line = find_marker(looked->standard_output, "CORVANE_INSPECT");
    return line ? json::parse(*line) : json();
  }

  fs::path project() const { return out_.path() / "project"; }

  // A static pointer, so that the folder lives from SetUpTestSuite to TearDownTestSuite.
  // GoogleTest makes a new fixture object for each test, so out_ starts empty every time.
  static TempDir* scenes_;
  TempDir out_;
};
TempDir* CollectSceneTest::scenes_ = nullptr;

TEST_F(CollectSceneTest, PackedTextureLeavesTheBlendAlone) {
  auto collected = collect("packed/scene.blend");
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(collected->main, "scene.blend");
  EXPECT_EQ(collected->packed, 1u);
  EXPECT_TRUE(collected->copied.empty());
  EXPECT_TRUE(collected->missing.empty());
  EXPECT_EQ(files_below(project()), (std::vector<std::string>{"scene.blend"}));
  // In Blender a path beginning with "//" is relative to the .blend file, so the stored path
  // should hold just the file name after it.
  const json scene = inspect("scene.blend");
  ASSERT_EQ(scene["images"].size(), 1u) << scene;
  EXPECT_EQ(scene["images"][0]["packed"], true);
  // Workers never see the folders of the submitter's PC.
  EXPECT_EQ(scene["images"][0]["filepath"], "//wood.png");
}

TEST_F(CollectSceneTest, ImageSequenceIsCopiedOnceIntoOneFolder) {
  auto collected = collect("sequence/shot.blend");
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(collected->main, "shot.blend");
  EXPECT_EQ(collected->packed, 0u);
  // Two images in the scene use this sequence, yet its three frames are listed once and only
  // folder 001 is made. The files are copied beside the scene, so packed stays 0.
  EXPECT_EQ(collected->copied, (std::vector<std::string>{"assets/001/frame_0001.png", "assets/001/frame_0002.png",
                                                         "assets/001/frame_0003.png"}));
  EXPECT_TRUE(collected->missing.empty());
  EXPECT_EQ(files_below(project()),
            (std::vector<std::string>{"assets/001/frame_0001.png", "assets/001/frame_0002.png",
                                      "assets/001/frame_0003.png", "shot.blend"}));
  EXPECT_EQ(read_file(project() / "assets/001/frame_0003.png"),
            read_file(scenes_->path() / "sequence/seq/frame_0003.png"));
  const json scene = inspect("shot.blend");
  ASSERT_EQ(scene["images"].size(), 2u) << scene;
  EXPECT_EQ(scene["images"][0]["filepath"], "//assets/001/frame_0001.png");
  EXPECT_EQ(scene["images"][1]["filepath"], "//assets/001/frame_0002.png") << "shares the first copy";
}

TEST_F(CollectSceneTest, MissingTextureIsListedByItsFileName) {
  auto collected = collect("missing/scene.blend");
  ASSERT_TRUE(collected) << collected.error();
  // A missing file doesn't make the collection fail. It is listed with the image that uses it,
  // without the folder it was expected in.
  EXPECT_EQ(collected->missing, (std::vector<std::string>{"wood.png (used by image 'Wood')"}));
  EXPECT_EQ(collected->packed, 0u);
  EXPECT_TRUE(collected->copied.empty());
  EXPECT_FALSE(fs::exists(project() / "assets")) << "an empty assets folder is removed";
}

TEST_F(CollectSceneTest, LinkedDataIsMadeLocalAndItsTexturePacked) {
  auto collected = collect("linked/main.blend");
  ASSERT_TRUE(collected) << collected.error();
  EXPECT_EQ(collected->packed, 1u);
  EXPECT_TRUE(collected->missing.empty()) << "//t.png resolves against the library's folder";
  const json scene = inspect("main.blend");
  // No library may remain, because the linked file isn't part of the project and would be absent
  // wherever the scene is rendered.
  EXPECT_EQ(scene["libraries"], 0) << scene;
  ASSERT_EQ(scene["images"].size(), 1u) << scene;
  EXPECT_EQ(scene["images"][0]["packed"], true);
}

TEST_F(CollectSceneTest, UdimTilesAndSoundsArePacked) {
  auto tiles = collect("udim/scene.blend");
  ASSERT_TRUE(tiles) << tiles.error();
  // A tiled image counts as one packed item, however many tile files belong to it.
  EXPECT_EQ(tiles->packed, 1u);
  EXPECT_TRUE(tiles->copied.empty());
  EXPECT_EQ(inspect("scene.blend")["images"][0]["source"], "TILED");

  // Both scenes are called scene.blend and go to the same output folder, so the first result has
  // to be removed before the second is collected and inspected.
  fs::remove_all(project());
  auto sound = collect("sound/scene.blend");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->packed, 1u);
  const json scene = inspect("scene.blend");
  ASSERT_EQ(scene["sounds"].size(), 1u) << scene;
  EXPECT_EQ(scene["sounds"][0]["packed"], true);
}

}  // namespace
}  // namespace corvane
