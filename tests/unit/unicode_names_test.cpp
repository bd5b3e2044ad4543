#include "foundation/unicode_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(CleanFileName, KeepsLettersAndNumbersOfEveryScriptAndReplacesTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Ünïcode 🎬 scene!", "Ünïcode _ scene_"},
      {"Сцена дом", "Сцена дом"},                  // Cyrillic letters
      {"東京タワー", "東京タワー"},                // Han and Katakana (ー is Alphabetic)
      {"شقة ١٢٣", "شقة ١٢٣"},                      // Arabic letters, Arabic-Indic digits (Nd)
      {"Ⅻ²½", "Ⅻ²½"},                            // letter number Nl, other numbers No
      {"e\u0301t\u00e9", "e_t\u00e9"},             // a combining accent is not Alphabetic
      {"क्षि", "क_षि"},                            // Devanagari vowel sign is Alphabetic, virama is not
      {"a/b\\c:d\"e'f", "a_b_c_d_e_f"},           // separators and quotes
      {"tab\there\nnew", "tab_here_new"},          // control characters
      {"x\u00a0y\u2003z", "x_y_z"},                // other white space is not a blank
      {"  spaced  ", "spaced"},
      {"shot.final.", "shot.final"},
      {"   ...   ", ""},
      {"a . ", "a "},                              // dots go after the blanks were trimmed
      {"-_.", "-_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.input, 60), c.expected) << c.input;
}

TEST(CleanFileName, CountsCodePointsNotBytes) {
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "é";  // two bytes each
  const std::string cleaned = clean_file_name(long_name, 60);
  EXPECT_EQ(cleaned.size(), 120u);
  EXPECT_EQ(clean_file_name(std::string(100, 'a'), 60), std::string(60, 'a'));
  // The limit applies before cleaning: a blank at position 61 never counts.
  EXPECT_EQ(clean_file_name(std::string(59, 'a') + " b", 60), std::string(59, 'a'));
}

TEST(CleanFileName, InvalidUtf8BecomesUnderscores) {
  EXPECT_EQ(clean_file_name("ok\xff\xfeok", 60), "ok__ok");
  EXPECT_EQ(clean_file_name("a\xc3", 60), "a_");  // cut-off sequence
}

}  // namespace
}  // namespace corvane
