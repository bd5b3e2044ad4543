/*
 * Checks how a program start is put into the form Windows expects, using plain strings, so the
 * tests need no Windows. Arguments are quoted into one command line, which a small splitter
 * written here takes apart again to prove that nothing changed. The environment is sorted by
 * upper-case name and then packed into one UTF-16 block.
 */
#include "blender/windows_command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using ::testing::ElementsAre;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(QuoteArgument, FollowsTheWindowsQuotingRules) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"-b", "-b"},
      {"", "\"\""},
      {"C:\\Program Files\\Blender\\blender.exe", "\"C:\\Program Files\\Blender\\blender.exe\""},
      {"C:\\My Scenes\\", "\"C:\\My Scenes\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "line\nfeed"},
      {"C:\\no\\blanks\\", "C:\\no\\blanks\\"},
      {"x\\\\y z", "\"x\\\\y z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.expected) << c.argument;
}

// The splitting of the Microsoft C runtime: what the child's main() sees.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted first because their meaning depends on whether a quote follows the
      // run.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair stands for one backslash and an odd one left over makes the
        // quote literal: three backslashes and a quote give one backslash and a quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Two quotes in a row inside a quoted part give one literal quote, and the part stays
          // open. The extra step skips the second quote.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The run may have ended at a blank or at the end of the line, in which case the argument
        // is over and nothing more is taken.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Stored even when empty, so that "" counts as an argument.
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, AChunkAsJsonSurvivesTheSplitting) {
  const std::vector<std::string> arguments{
      "-b",
      "--disable-autoexec",
      "C:\\Users\\Ana Maria\\cache\\scene.blend",
      "--python",
      "C:\\data\\scripts\\render_task.py",
      "--",
      R"({"kind":"frames","out_dir":"C:\\work\\chunk 7\\","name":"say \"hi\"","x":"\\\""})",
      ""};
  const std::string line =
      windows_command_line("C:\\Program Files\\Blender\\blender.exe", arguments);
  std::vector<std::string> expected{"C:\\Program Files\\Blender\\blender.exe"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_like_windows(line), expected) << line;
}

TEST(SortedEnvironment, SortsByFullUpperCaseKeepingEqualKeysInOrder) {
  // In full upper case the sharp s becomes SS, so that name equals STRASSE, keeps its place before
  // it and sorts ahead of STRAT. Mapped letter by letter it would come after STRAT. Its literal is
  // split because the hex escape would otherwise take in the "e".
  const Env environment{{"TEMP", "t"},
                        {"Path", "first"},
                        {"windir", "w"},
                        {"PATH", "second"},
                        {"Stra\xC3\x9F"
                         "e",
                         "sharp"},
                        {"STRASSE", "plain"},
                        {"STRAT", "later"},
                        {"ALLUSERS", "a"}};
  EXPECT_THAT(sorted_environment(environment),
              ElementsAre(std::pair<std::string, std::string>{"ALLUSERS", "a"},
                          std::pair<std::string, std::string>{"Path", "first"},
                          std::pair<std::string, std::string>{"PATH", "second"},
                          std::pair<std::string, std::string>{"Stra\xC3\x9F"
                                                              "e",
                                                              "sharp"},
                          std::pair<std::string, std::string>{"STRASSE", "plain"},
                          std::pair<std::string, std::string>{"STRAT", "later"},
                          std::pair<std::string, std::string>{"TEMP", "t"},
                          std::pair<std::string, std::string>{"windir", "w"}));
}

TEST(EnvironmentBlock, IsNulSeparatedUtf16WithAClosingNul) {
  const Env environment{{"TMP", "C:\\T"}, {"A", "\xE2\x82\xAC"}};
  // The length is given because the text contains NULs: 4 units for A, 9 for TMP and 1 to close
  // make 14. The input has TMP first, so the block is sorted too.
  EXPECT_EQ(environment_block(environment), std::u16string(u"A=\u20AC\0TMP=C:\\T\0\0", 14));
  // With no entries, just the closing NUL remains.
  EXPECT_EQ(environment_block({}), std::u16string(1, u'\0'));
}

}  // namespace
}  // namespace corvane
