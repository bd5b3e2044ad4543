/*
 * Pins down where the settings live, the exact text that is saved and which texts the parser
 * takes. The data folder comes from environment variables, so the tests steer loading and saving
 * by setting those and then look at the files. Saving writes settings.tmp and renames it to
 * settings.json; loading gives the defaults when the file is absent or refused. The parser tests
 * work on text alone.
 */
#include "foundation/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The exact file for default settings: two blanks of indentation, no newline at the end, and the
// fields in the same order in which the array form in the parser tests fills them.
const char* const kDefaultsText =
    "{\n"
    "  \"server\": \"https://pools.corvane.example\",\n"
    "  \"email\": \"\",\n"
    "  \"name\": \"\",\n"
    "  \"blender\": \"\",\n"
    "  \"use_gpu\": true,\n"
    "  \"idle_only\": false,\n"
    "  \"idle_minutes\": 5,\n"
    "  \"working\": false,\n"
    "  \"score\": null,\n"
    "  \"device\": \"\",\n"
    "  \"bench_blender\": \"\",\n"
    "  \"bench_gpu\": true,\n"
    "  \"granted\": [],\n"
    "  \"notify\": true\n"
    "}";

class SettingsFolder : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"CORVANE_DESKTOP_HOME", dir.path().c_str()};
};

TEST(DefaultServer, IsAnHttpsAddressOf29CharactersWithoutPath) {
  const std::string server = kDefaultServer;
  EXPECT_EQ(server.size(), 29u);
  EXPECT_TRUE(server.starts_with("https://"));
  EXPECT_EQ(server.find('/', 8), std::string::npos);
  EXPECT_EQ(default_settings().server, server);
}

TEST(DataDir, FollowsTheEnvironmentInOrder) {
  // Both stay set while the stronger variable is tried, so the first results prove precedence and
  // not mere absence of the others.
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv own("CORVANE_DESKTOP_HOME", "/own/data");
    EXPECT_EQ(data_dir(), "/own/data");  // used unchanged, no Corvane appended
    EXPECT_EQ(settings_path(), "/own/data/settings.json");
    EXPECT_EQ(sandbox_dir(), "/own/data/sandbox");
    EXPECT_EQ(cache_dir(), "/own/data/cache");
  }
  ScopedEnv unset("CORVANE_DESKTOP_HOME", nullptr);
  EXPECT_EQ(data_dir(), "/xdg/data/Corvane");
  {
    // The byte ff never occurs in UTF-8, so the value is passed over and the next variable
    // decides.
    ScopedEnv not_unicode("CORVANE_DESKTOP_HOME", "/tmp/\xff");
    EXPECT_EQ(data_dir(), "/xdg/data/Corvane");  // counts as not set
  }
  {
    // Unlike a relative CORVANE_DESKTOP_HOME, a relative XDG_DATA_HOME is ignored and HOME takes
    // over.
    ScopedEnv relative_xdg("XDG_DATA_HOME", "not/absolute");
    EXPECT_EQ(data_dir(), "/home/someone/.local/share/Corvane");
  }
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(data_dir(), "/home/someone/.local/share/Corvane");
}

// Blender runs in its own work folder, so a relative data folder would name
// another place for it; relative ones are taken from where the program
// started, and keep naming that folder when the working folder changes.
TEST(DataDir, IsAlwaysAbsoluteFromTheFolderTheProgramStartedIn) {
  const std::filesystem::path start = start_folder();
  ASSERT_TRUE(start.is_absolute());
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  TempDir elsewhere;
  // An empty own value still counts as set and names the start folder itself, without Corvane.
  // With neither variable the result is Corvane in the start folder, and a relative HOME gets the
  // start folder in front. A .. has to be resolved: ./own/../data becomes data.
  const struct {
    const char* own;   // CORVANE_DESKTOP_HOME, nullptr for unset
    const char* home;  // HOME
    std::filesystem::path expected;
  } cases[] = {
      {"relative/own", "/home/someone", start / "relative" / "own"},
      {"./own/../data", "/home/someone", start / "data"},
      {"", "/home/someone", start},
      {nullptr, nullptr, start / "Corvane"},
      {nullptr, "somewhere", start / "somewhere" / ".local" / "share" / "Corvane"},
  };
  for (const auto& c : cases) {
    ScopedEnv own("CORVANE_DESKTOP_HOME", c.own);
    ScopedEnv home("HOME", c.home);
    // The working folder is moved only around the call: a data_dir() that used it would give a
    // path below elsewhere. It goes back before the checks, so the next case and later tests start
    // from the usual place.
    std::filesystem::current_path(elsewhere.path());
    const std::filesystem::path folder = data_dir();
    std::filesystem::current_path(start);
    EXPECT_EQ(folder, c.expected) << (c.own ? c.own : "(unset)");
    EXPECT_TRUE(settings_path().is_absolute());
  }
}

TEST(ComputerName, UsesComputernameElseTheHostName) {
  {
    ScopedEnv name("COMPUTERNAME", "");
    EXPECT_EQ(computer_name(), "");  // set but empty stays empty
  }
  {
    ScopedEnv name("COMPUTERNAME", "render-box");
    EXPECT_EQ(computer_name(), "render-box");
  }
  ScopedEnv unset("COMPUTERNAME", nullptr);
  char host[256] = {};
  // The last byte of the zeroed buffer is kept out of the call, so the name ends in a zero even if
  // it was cut off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computer_name(), host[0] ? std::string(host) : "Linux PC");
}

TEST_F(SettingsFolder, NoFileGivesDefaultsAndLoadingWritesNothing) {
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SettingsFolder, DefaultsAreWrittenByteForByte) {
  save_settings(default_settings());
  EXPECT_EQ(read_file(settings_path()), kDefaultsText);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
  EXPECT_EQ(load_settings(), default_settings());
}

TEST_F(SettingsFolder, EveryFieldRoundTripsWithEscapesAndGrantedLines) {
  // Each field gets a value other than its default, so one that is lost in saving or loading shows
  // up in the final comparison.
  Settings s = default_settings();
  s.server = "https://pool.example.org";
  s.email = "ana@example.org";
  s.name = "Ana \"the renderer\"";
  s.blender = "C:\\Program Files\\Blender\\blender.exe";
  s.use_gpu = false;
  s.idle_only = true;
  s.idle_minutes = 4294967295u;
  s.working = true;
  s.score = 812.0;
  s.device = "CPU\ttab";
  s.bench_blender = "Blender 3.4.1";
  s.bench_gpu = false;
  s.granted = {"C:\\scenes|2032127", "/home/ana/ünï|1179817"};
  s.notify = false;
  save_settings(s);
  // Quotes, backslashes and the tab are escaped, ünï is written as it is, and 812.0 keeps its
  // fraction. A list with entries takes one line for each, while an empty one is [] on a single
  // line.
  EXPECT_EQ(read_file(settings_path()),
            "{\n"
            "  \"server\": \"https://pool.example.org\",\n"
            "  \"email\": \"ana@example.org\",\n"
            "  \"name\": \"Ana \\\"the renderer\\\"\",\n"
            "  \"blender\": \"C:\\\\Program Files\\\\Blender\\\\blender.exe\",\n"
            "  \"use_gpu\": false,\n"
            "  \"idle_only\": true,\n"
            "  \"idle_minutes\": 4294967295,\n"
            "  \"working\": true,\n"
            "  \"score\": 812.0,\n"
            "  \"device\": \"CPU\\ttab\",\n"
            "  \"bench_blender\": \"Blender 3.4.1\",\n"
            "  \"bench_gpu\": false,\n"
            "  \"granted\": [\n"
            "    \"C:\\\\scenes|2032127\",\n"
            "    \"/home/ana/ünï|1179817\"\n"
            "  ],\n"
            "  \"notify\": false\n"
            "}");
  EXPECT_EQ(load_settings(), s);
}

// Whatever bytes a text field holds, the file written must read back: the
// loader refuses a file that is not UTF-8 and would give the defaults, which
// logs the user out and loses every option.
TEST_F(SettingsFolder, TextsThatAreNotUtf8NeverMakeTheFileUnreadable) {
  // e9 is é in Latin-1, but in UTF-8 it opens a sequence whose other bytes never come, so one
  // replacement character takes its place.
  const std::string latin1 = "caf\xe9";
  const std::string replaced = "caf\xef\xbf\xbd";  // U+FFFD
  using Field = std::string Settings::*;
  for (Field field : {&Settings::server, &Settings::email, &Settings::name, &Settings::blender,
                      &Settings::device, &Settings::bench_blender}) {
    Settings s = default_settings();
    // These two show whether the file was refused, because the defaults have no email and working
    // off. The field under test is set afterwards, so for email it wins, and the check below
    // leaves that case out.
    s.email = "ana@example.org";
    s.working = true;
    s.*field = latin1;
    save_settings(s);
    const Settings loaded = load_settings();
    EXPECT_EQ(loaded.*field, replaced);
    EXPECT_TRUE(loaded.working);
    if (field != &Settings::email) {
      EXPECT_EQ(loaded.email, "ana@example.org");
    }
  }
  Settings s = default_settings();
  // The damage stays within one entry: its path gets the replacement, while the number after | and
  // the second entry are unchanged.
  s.granted = {"/data/" + latin1 + "|1179817", "/data/ok|1179817"};
  s.working = true;
  save_settings(s);
  EXPECT_EQ(load_settings().granted,
            (std::vector<std::string>{"/data/" + replaced + "|1179817", "/data/ok|1179817"}));
}

TEST_F(SettingsFolder, ScoreIsWrittenInItsNumberFormAndNonFiniteAsNull) {
  // Infinity and NaN have no form in JSON and become null, so they come back as no score. -0.0
  // equals 0.0 when compared, so only the text proves that the sign was kept.
  const struct {
    std::optional<double> score;
    const char* line;
    std::optional<double> reloaded;
  } cases[] = {
      {std::nullopt, "\"score\": null", std::nullopt},
      {std::numeric_limits<double>::infinity(), "\"score\": null", std::nullopt},
      {std::nan(""), "\"score\": null", std::nullopt},
      {0.00012, "\"score\": 0.00012", 0.00012},
      {1.5e-7, "\"score\": 1.5e-7", 1.5e-7},
      {2.5e20, "\"score\": 2.5e+20", 2.5e20},
      {-0.0, "\"score\": -0.0", -0.0},
  };
  for (const auto& c : cases) {
    Settings s = default_settings();
    s.score = c.score;
    save_settings(s);
    const std::string text = read_file(settings_path());
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(load_settings().score, c.reloaded) << c.line;
  }
}

TEST(ParseSettings, AcceptsWhatThePartAllows) {
  const auto with = [](auto change) {
    Settings s = default_settings();
    change(s);
    return s;
  };
  const struct {
    const char* text;
    Settings expected;
  } cases[] = {
      {"{}", default_settings()},
      {" \t\r\n{}\n\r\t ", default_settings()},
      {R"({"working": true})", with([](Settings& s) { s.working = true; })},
      {R"({"idle_minutes": 0})", with([](Settings& s) { s.idle_minutes = 0; })},
      {R"({"idle_minutes": 100000})", with([](Settings& s) { s.idle_minutes = 100000; })},
      {R"({"idle_minutes": 4294967295})", with([](Settings& s) { s.idle_minutes = 4294967295u; })},
      {R"({"score": null})", default_settings()},
      {R"({"score": 12})", with([](Settings& s) { s.score = 12.0; })},
      {R"({"score": -3.5e2})", with([](Settings& s) { s.score = -350.0; })},
      {R"({"Server": "x", "extra": {"a": [1, {"b": 2}]}, "extra": 1})", default_settings()},
      {R"({"email": "\u00e9\n"})", with([](Settings& s) { s.email = "é\n"; })},
      {R"({"ema\u0069l": "a@b"})", with([](Settings& s) { s.email = "a@b"; })},
      {R"(["https://x", "a@b"])", with([](Settings& s) {
         // An array fills the fields by position, from server on; two entries set the first two
         // and the rest stay default.
         s.server = "https://x";
         s.email = "a@b";
       })},
      {R"(["s","e","n","b",false,true,7,true,1.5,"d","bb",false,["g"],false])",
       with([](Settings& s) {
         // All 14 fields in order. A new field put in the middle would change what the later
         // positions mean.
         s = Settings{"s",  "e", "n", "b",  false, true,  7,
                      true, 1.5, "d", "bb", false, {"g"}, false};
       })},
      {"[]", default_settings()},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_settings_text(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseSettings, RejectsTheWholeFileForAnyFault) {
  // One fault refuses the whole text. Several are near misses of accepted cases: 4294967296 is one
  // above the 32-bit limit, 5.0 and 5e0 are not written as integers, a known key may not come
  // twice, even with one of them escaped, and a fifteenth array entry is too many. A byte order
  // mark and the vertical tab, which JSON does not count as blank, are refused too.
  const char* const cases[] = {
      "",
      "   ",
      "null",
      "\"text\"",
      "5",
      "{",
      "{} {}",
      "{}x",
      "{}\n\x0b",
      "\xEF\xBB\xBF{}",
      "{\"email\": \"\xff\"}",
      R"({"email": null})",
      R"({"email": 5})",
      R"({"use_gpu": 1})",
      R"({"use_gpu": "true"})",
      R"({"idle_minutes": -1})",
      R"({"idle_minutes": 4294967296})",
      R"({"idle_minutes": 5.0})",
      R"({"idle_minutes": 5e0})",
      R"({"score": "12"})",
      R"({"granted": "a"})",
      R"({"granted": ["a", 1]})",
      R"({"granted": null})",
      R"({"email": "a", "email": "a"})",
      R"({"email": "a", "ema\u0069l": "b"})",
      R"(["s","e","n","b",true,false,5,false,null,"d","b",true,[],true,"15th"])",
      R"(["s", 5])",
      "{'email': 'a'}",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_settings_text(text).has_value()) << text;
}

TEST_F(SettingsFolder, ABrokenFileGivesDefaultsAndStaysUntouched) {
  // The email is fine by itself; it must still be dropped because idle_minutes is not.
  const std::string broken = R"({"email": "a@b", "idle_minutes": -1})";
  write_file(settings_path(), broken);
  const Settings loaded = load_settings();
  EXPECT_EQ(loaded, default_settings());
  EXPECT_EQ(loaded.email, "");
  EXPECT_EQ(read_file(settings_path()), broken);
}

TEST_F(SettingsFolder, SaveCreatesMissingFoldersAndReplacesTheOldFile) {
  const auto nested = dir.path() / "a" / "b";
  ScopedEnv deeper("CORVANE_DESKTOP_HOME", nested.c_str());
  Settings s = default_settings();
  s.email = "first@example.org";
  save_settings(s);
  // The first save had to make the folders a and b; the second finds a settings.json in place and
  // has to replace it.
  s.email = "second@example.org";
  save_settings(s);
  EXPECT_EQ(load_settings().email, "second@example.org");
  EXPECT_FALSE(std::filesystem::exists(nested / "settings.tmp"));
}

TEST_F(SettingsFolder, AFailedWriteLeavesTheOldFile) {
  save_settings(default_settings());
  // A folder in the way of settings.tmp makes the write fail, even for root.
  std::filesystem::create_directories(dir.path() / "settings.tmp" / "inside");
  Settings s = default_settings();
  s.email = "lost@example.org";
  save_settings(s);
  // The new text goes to settings.tmp first, so a failure there never reaches settings.json.
  EXPECT_EQ(read_file(settings_path()), kDefaultsText);
}

TEST_F(SettingsFolder, AFailedRenameLeavesTheNewTextInTheTemporaryFile) {
  // A folder named settings.json cannot be replaced by a file.
  std::filesystem::create_directories(dir.path() / "settings.json" / "inside");
  Settings s = default_settings();
  s.email = "kept@example.org";
  save_settings(s);
  EXPECT_TRUE(std::filesystem::is_directory(settings_path()));
  // The write worked and just the rename failed, so the complete new text is still there. Loading
  // does not fall back on it: settings.json is a folder and can't be read, so the defaults come
  // back.
  EXPECT_EQ(read_file(dir.path() / "settings.tmp"), settings_file_text(s));
  EXPECT_EQ(load_settings(), default_settings());
}

}  // namespace
}  // namespace corvane
