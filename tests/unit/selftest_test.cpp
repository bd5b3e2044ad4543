// The self-test runs the real Blender inside the real sandbox.
#include "blender/selftest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/settings.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// SELFTEST counts only at the start of a line and in capitals, so the indented and the lower-case
// line go; WARNING counts anywhere in a line.
TEST(FilterSelftestLines, KeepsSelftestAndWarningLinesInOrder) {
  const std::vector<std::string> lines{
      "Blender 3.4.1",       "SELFTEST PASS internet: blocked (URLError)",
      "Read prefs: none",    "WARNING: something of Blender's own",
      "selftest lower case", " SELFTEST indented",
      "a WARNING inside",    "SELFTEST INFO TEMP = /t | exists: True"};
  EXPECT_THAT(filter_selftest_lines(lines),
              ElementsAre("SELFTEST PASS internet: blocked (URLError)",
                          "WARNING: something of Blender's own", "a WARNING inside",
                          "SELFTEST INFO TEMP = /t | exists: True"));
}

// Only text that ends in a newline becomes a line: "a\nb" gives just "a". That is why the first
// sandbox test checks that the output ends in one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The folders are declared before the variables because data_env reads data.path() while it is
// built, and members are destroyed in reverse. HOME is left to the tests, which need different
// ones.
class SelftestRun : public ::testing::Test {
 protected:
  TempDir data;
  TempDir home;
  ScopedEnv data_env{"CORVANE_DESKTOP_HOME", data.path().c_str()};
  ScopedEnv blender_env{"BLENDER", "/usr/bin/blender"};
};

TEST_F(SelftestRun, EveryCheckPassesInTheRealSandbox) {
  ScopedEnv home_env("HOME", home.path().c_str());
  // The folders have to exist: a missing one also counts as blocked, and the checks would pass
  // without the sandbox doing anything.
  std::filesystem::create_directories(home.path() / "Documents");
  std::filesystem::create_directories(home.path() / "Desktop");
  testing::write_file(home.path() / "Documents" / "private.txt", "secret");

  const std::string output = sandbox_selftest_output();
  const auto lines = lines_of(output);
  ASSERT_EQ(output.back(), '\n');
  std::vector<std::string> checks;
  // INFO and WARNING lines are left out, so the list below is exact: these five checks in this
  // order, with no failed one among them.
  for (const auto& line : lines)
    if (line.rfind("SELFTEST", 0) == 0 && line.rfind("SELFTEST INFO", 0) != 0)
      checks.push_back(line);
  EXPECT_THAT(checks, ElementsAre(StartsWith("SELFTEST PASS internet: blocked ("),
                                  StartsWith("SELFTEST PASS read your user folder: blocked ("),
                                  StartsWith("SELFTEST PASS read your Documents: blocked ("),
                                  StartsWith("SELFTEST PASS write to your Desktop: blocked ("),
                                  "SELFTEST PASS write in the sandbox temp folder: allowed"))
      << output;
  const auto temp = sandbox_dir() / "home/Local/Packages/Corvane.Worker/AC/Temp";
  EXPECT_THAT(output, HasSubstr("SELFTEST INFO TEMP = " + temp.string() + " | exists: True\n"));
  EXPECT_THAT(output, HasSubstr("SELFTEST INFO Blender temp folder = "));
  // Seen from outside, the blocked write left no file, while the allowed one arrived in the folder
  // that Blender saw as TEMP.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Desktop" / "corvane-test.txt"));
  EXPECT_EQ(testing::read_file(temp / "selftest.txt"), "x");

  // The grants are recorded once; a second run finds them and passes again.
  const auto granted = load_settings().granted;
  // A grant is a path and a number joined by |. Only the sandbox folder and the scripts folder are
  // listed, not the data folder that holds both.
  EXPECT_THAT(granted, ElementsAre(sandbox_dir().string() + "|268435456",
                                   (data.path() / "scripts").string() + "|2684354560"));
  const std::string again = sandbox_selftest_output();
  EXPECT_EQ(lines_of(again).size(), lines.size()) << again;
  EXPECT_EQ(load_settings().granted, granted);
}

TEST_F(SelftestRun, AHomeInsideTheDataFolderPathCannotBeListed) {
  // The data folder normally lives inside the user's home; the folders on the
  // way to the sandbox's binds must not make the home readable.
  ScopedEnv home_env("HOME", data.path().c_str());
  const std::string output = sandbox_selftest_output();
  // The reason in brackets matters: FileNotFoundError would also be printed as blocked, but would
  // not show that an existing home is closed.
  EXPECT_THAT(output, HasSubstr("SELFTEST PASS read your user folder: blocked (PermissionError)"))
      << output;
}

TEST_F(SelftestRun, WithoutAHomeTheFolderChecksCountAsBlocked) {
  ScopedEnv home_env("HOME", nullptr);
  const std::string output = sandbox_selftest_output();
  EXPECT_THAT(output, HasSubstr("SELFTEST PASS read your user folder: blocked (FileNotFoundError)"))
      << output;
  // Not needs no using-declaration: it is found through the type of its argument.
  EXPECT_THAT(output, Not(HasSubstr("FAIL")));
}

TEST_F(SelftestRun, ADataFolderNameTooLongForTheFileSystemSaysWhyItCouldNotRun) {
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name, so
  // creating the scripts folder fails.
  const auto folder = data.path() / std::string(300, 'n');
  ScopedEnv long_data("CORVANE_DESKTOP_HOME", folder.c_str());
  EXPECT_EQ(sandbox_selftest_output(),
            "SELFTEST could not run: can't create " + (folder / "scripts").string() + ": " +
                std::make_error_code(std::errc::filename_too_long).message() + "\n");
}

TEST_F(SelftestRun, ABlenderNamedRelativelyRunsFromTheFolderTheProgramStartedIn) {
  // BLENDER as a bare name: the sandbox runs Blender in a work folder of its
  // own and lets it into the program's folder only.
  ScopedEnv home_env("HOME", home.path().c_str());
  // The start folder is not a temporary one, so the process id keeps simultaneous runs apart.
  const std::string name = "corvane-test-blender-" + std::to_string(::getpid());
  const auto program = start_folder() / name;
  // Declared before the file is written, so its destructor removes the program however the test is
  // left, a failed check included.
  struct Remove {
    std::filesystem::path file;
    ~Remove() { std::filesystem::remove(file); }
  } remove{program};
  testing::write_file(program, "#!/bin/sh\nexec /usr/bin/blender \"$@\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ScopedEnv blender("BLENDER", name.c_str());

  const std::string output = sandbox_selftest_output();
  EXPECT_THAT(output, HasSubstr("SELFTEST PASS write in the sandbox temp folder: allowed"))
      << output;
  EXPECT_THAT(load_settings().granted, Contains(start_folder().string() + "|2684354560"));
}

TEST_F(SelftestRun, NoBlenderGivesOnlyTheCouldNotRunLine) {
  ScopedEnv blender("BLENDER", nullptr);
  testing::write_file(data.path() / "settings.json", "");
  Settings settings = default_settings();
  // With BLENDER unset the path comes from the settings. It names nothing that exists, and the run
  // must end in the message below even where another Blender is installed.
  settings.blender = (data.path() / "no-such-blender").string();
  save_settings(settings);
  EXPECT_EQ(sandbox_selftest_output(), "SELFTEST could not run: Blender not found\n");
}

}  // namespace
}  // namespace corvane
