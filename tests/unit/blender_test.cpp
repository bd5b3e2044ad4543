/*
 * Checks how Blender programs are found, ranked and asked for their version. Version texts are
 * turned into lists of numbers, whose comparison puts downloaded copies in order, and find_blender
 * then picks the first usable candidate from several places. The search tests build those places
 * from temporary folders and changed environment variables, and the probe tests run small shell
 * scripts in place of Blender. Two checks rely on the machine itself having /usr/bin/blender, one
 * of them at version 3.4.1.
 */
#include "blender/blender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "foundation/settings.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ParseVersion, TakesEveryRunOfDigitsThatFits) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> numbers;
  };
  // A run too large for 32 bits is dropped while the others stay: 4294967295 still fits, but
  // "4294967296.1" gives just 1. Digits count wherever they stand, so "x64" in a file name adds a
  // 64.
  const Case cases[] = {
      {"4.2.1", {4, 2, 1}},
      {"Blender 4.2", {4, 2}},
      {"blender-4.2.1-windows-x64.zip", {4, 2, 1, 64}},
      {"Blender", {}},
      {"007", {7}},
      {"4294967295.1", {4294967295u, 1}},
      {"4294967296.1", {1}},
      {"1.99999999999999999999999.2", {1, 2}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.numbers) << c.text;
}

TEST(NewerVersion, ComparesElementByElementAndPrefersTheLongerList) {
  // Numbers are compared, not text: 10 beats 2, although "10" would sort before "2".
  EXPECT_TRUE(newer_version({4, 10}, {4, 2}));
  EXPECT_FALSE(newer_version({4, 2}, {4, 10}));
  EXPECT_TRUE(newer_version({4, 2, 1}, {4, 2}));
  EXPECT_FALSE(newer_version({4, 2}, {4, 2, 1}));
  // Equal lists are not newer than each other, a strictness that sorting by this comparison
  // depends on.
  EXPECT_FALSE(newer_version({4, 2}, {4, 2}));
  EXPECT_TRUE(newer_version({4294967295u}, {1}));
  EXPECT_TRUE(newer_version({0}, {}));
}

class BlenderPlaces : public ::testing::Test {
 protected:
  // Writes a script and makes it executable, creating the folders above it as needed.
  void program(const fs::path& path, const std::string& script = "#!/bin/sh\n") {
    fs::create_directories(path.parent_path());
    testing::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Lays out a finished download as <data>/blender/<version>/blender and returns the program's
  // path.
  fs::path download(const std::string& version) {
    const fs::path path = data.path() / "blender" / version / "blender";
    program(path);
    return path;
  }

  // The two folders must stay declared before the variables below, which take their paths from
  // them.
  TempDir data;
  TempDir elsewhere;
  ScopedEnv home_env{"CORVANE_DESKTOP_HOME", data.path().c_str()};
  ScopedEnv blender_env{"BLENDER", nullptr};
  // Keeps programs on the real search path out of the results; tests that need a PATH entry set
  // their own.
  ScopedEnv path_env{"PATH", "/nonexistent"};
  ScopedEnv user_home{"HOME", elsewhere.path().c_str()};
};

TEST_F(BlenderPlaces, OwnDownloadsComeNewestFirstAndOnlyWithADigitFirst) {
  const auto v421 = download("4.2.1");
  const auto v410 = download("4.10.0");
  const auto v42 = download("4.2");
  // Would rank first as 5.0, but its folder name starts with a letter, so it must not be listed.
  // The same rule keeps out a folder that is still being unpacked.
  download("v5.0");
  download("unpacking-9.9");
  fs::create_directories(data.path() / "blender" / "9.0");  // no program inside
  testing::write_file(data.path() / "blender" / "blender-9.9.tar.xz.part", "");
  EXPECT_EQ(blender_dir(), data.path() / "blender");
  EXPECT_THAT(list_downloaded_blenders(), ElementsAre(v410, v421, v42));
}

TEST_F(BlenderPlaces, EqualVersionsKeepTheFolderListingOrder) {
  download("4.2");
  download("4.02");
  // The test lists the folder itself because directory order is unspecified. "4.02" and "4.2" both
  // parse to 4 and 2, so neither is newer and the listing order has to survive the sort.
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(data.path() / "blender"))
    listed.push_back(entry.path() / "blender");
  EXPECT_EQ(list_downloaded_blenders(), listed);
}

TEST_F(BlenderPlaces, NoDownloadFolderGivesNothing) {
  EXPECT_TRUE(list_downloaded_blenders().empty());
}

TEST_F(BlenderPlaces, AChosenPathWinsAndIsTheOnlyOneTried) {
  download("4.2.1");
  const fs::path folder = elsewhere.path() / "a folder";
  fs::create_directories(folder);
  // Existing is enough for a chosen path: even a folder is returned as it stands. A missing one
  // gives nothing, though a download is there to fall back on.
  EXPECT_EQ(find_blender(folder.string()), folder);
  EXPECT_EQ(find_blender((elsewhere.path() / "missing").string()), std::nullopt);
}

TEST_F(BlenderPlaces, CandidatesAreTriedInOrder) {
  const fs::path from_env = elsewhere.path() / "env" / "blender";
  const fs::path on_path = elsewhere.path() / "bin" / "blender";
  const fs::path steam = elsewhere.path() / ".steam/steam/steamapps/common/Blender/blender";
  // Candidates are added from the lowest rank upwards, so each new one must take over from the
  // last. From the top the order is BLENDER, our own downloads, PATH, /usr/bin and then Steam.
  program(steam);
  // /usr/bin/blender is on this machine (Debian's package), before Steam.
  EXPECT_EQ(find_blender(""), fs::path("/usr/bin/blender"));
  {
    ScopedEnv path("PATH", (elsewhere.path() / "bin").c_str());
    program(on_path);
    EXPECT_EQ(find_blender(""), on_path);
    const auto own = download("4.2.1");
    EXPECT_EQ(find_blender(""), own);
    {
      ScopedEnv blender("BLENDER", from_env.c_str());
      EXPECT_EQ(find_blender(""), own) << "a BLENDER that does not exist is skipped";
      program(from_env);
      EXPECT_EQ(find_blender(""), from_env);
    }
  }
}

TEST_F(BlenderPlaces, RelativePathsAreTakenFromTheStartFolder) {
  // Blender runs in a work folder of its own: a relative path must already
  // name the program absolutely when it is handed on.
  const std::string name = "corvane-test-blender-" + std::to_string(::getpid());
  // The destructor removes the folder on each way out of the test, including a failed assertion.
  struct Remove {
    fs::path folder;
    ~Remove() { fs::remove_all(folder); }
  } remove{start_folder() / name};
  const fs::path program_path = start_folder() / name / "blender";
  program(program_path);

  EXPECT_EQ(find_blender(name + "/blender"), program_path);
  EXPECT_EQ(find_blender("./" + name + "/blender"), program_path);
  {
    ScopedEnv blender("BLENDER", (name + "/blender").c_str());
    EXPECT_EQ(find_blender(""), program_path);
  }
  {
    // A relative PATH entry is resolved like the other two, so the result is absolute here as
    // well.
    ScopedEnv path("PATH", name.c_str());
    EXPECT_EQ(find_blender(""), program_path);
  }
}

TEST(VersionLine, TakesTheFirstBlenderLineBeforeItsHash) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  // The line must begin with "Blender" in that case and without indentation; the first such line
  // wins. The part from the hash on and trailing spaces or a carriage return are cut off.
  const Case cases[] = {
      {"Blender 4.2.1 LTS (hash a1b2c3 built 2024-07-16)\nbuild date: x\n", "Blender 4.2.1 LTS"},
      {"Blender 4.2.1 LTS (hash a1b2c3)\r\nBlender 9\r\n", "Blender 4.2.1 LTS"},
      {"Read prefs\nBlender 3.4.1\nBlender 3.4.1\n", "Blender 3.4.1"},
      {"Blender 3.4.1  \r\n", "Blender 3.4.1"},
      {"blender 3.4.1\n  Blender 3.4.1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_line(c.output), c.version) << c.output;
}

class Probe : public ::testing::Test {
 protected:
  fs::path fake(const std::string& script) {
    // The counter gives each script its own file, so a test can make several without overwriting
    // one.
    const fs::path path = dir.path() / ("fake-" + std::to_string(++count_));
    testing::write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  TempDir dir;
  int count_ = 0;
};

TEST_F(Probe, ReadsTheRealBlendersVersion) {
  EXPECT_EQ(probe_blender_version("/usr/bin/blender").value(), "Blender 3.4.1");
}

TEST_F(Probe, ReadsOnlyStandardOutputWhateverTheExitCode) {
  // The exit code of 3 doesn't matter as long as standard output holds a version line.
  const auto crlf = fake("printf 'Blender 4.2.1 LTS (hash abc built x)\\r\\n'; exit 3\n");
  EXPECT_EQ(probe_blender_version(crlf).value(), "Blender 4.2.1 LTS");
  // The right text on the error stream doesn't count, so the result is the same as for a silent
  // program.
  const auto on_stderr = fake("echo 'Blender 4.2.1' >&2\n");
  EXPECT_EQ(probe_blender_version(on_stderr).error(),
            on_stderr.string() + " doesn't look like Blender");
  const auto silent = fake("exit 0\n");
  EXPECT_EQ(probe_blender_version(silent).error(), silent.string() + " doesn't look like Blender");
}

TEST_F(Probe, AProgramThatNeverEndsIsGivenUpOn) {
  const auto hangs = fake("sleep 1000\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_blender_version(hangs, std::chrono::milliseconds(500)).error(),
            hangs.string() + " doesn't look like Blender");
  // The script would sleep for 1000 seconds; a bound of 30 leaves room for a slow machine and
  // still shows that the 500 ms limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(Probe, AProgramThatCannotStartSaysWhy) {
  const fs::path missing = dir.path() / "missing";
  EXPECT_THAT(probe_blender_version(missing).error(),
              HasSubstr("can't run " + missing.string() + ": "));
  // A folder exists but can't be executed, so it must give the same kind of error as a missing
  // file.
  EXPECT_THAT(probe_blender_version(dir.path()).error(),
              HasSubstr("can't run " + dir.path().string() + ": "));
}

TEST(IsUnderProgramFiles, ComparesWholeComponents) {
  struct Case {
    const char* path;
    bool under;
  };
  // Whole components are compared, so "/usr2" doesn't match "/usr", while repeated slashes make no
  // difference. A relative path is not under it, and neither is one that leaves again through
  // "..".
  const Case cases[] = {
      {"/usr/bin/blender", true},
      {"/usr", true},
      {"//usr///bin/blender", true},
      {"/usr2/bin/blender", false},
      {"/us/bin", false},
      {"/opt/blender/blender", false},
      {"usr/bin/blender", false},
      {"/usr/../opt/blender", false},
      {"/home/u/usr/blender", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_under_program_files(c.path), c.under) << c.path;
}

}  // namespace
}  // namespace corvane
