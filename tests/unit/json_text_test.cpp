/*
 * Pins down the exact text the JSON writers produce, and what the parser and the UTF-8 helpers
 * accept or repair. Most tests run a table of inputs and expected results through one function,
 * and the compact writer's test shows the string and number forms together in a nested value.
 */
#include "foundation/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::json_text {
namespace {

TEST(JsonTextQuote, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users\\me", R"("C:\\Users\\me")"},
      {"/usr/bin/blender", R"("/usr/bin/blender")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße ✓", "\"Grüße ✓\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected) << c.expected;
}

// Plain notation runs from 1e-5 up to just below 1e16: 1e-5 gives "0.00001", but 9.99e-6 keeps its
// exponent. Whole values keep ".0".
TEST(JsonTextNumber, ShortestRoundTripWithPlainAndExponentRanges) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {812.0, "812.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.value), c.expected);
    // Zero and minus zero compare equal here, so only the text check above tells them apart.
    EXPECT_EQ(std::strtod(number(c.value).c_str(), nullptr), c.value) << c.expected;
  }
}

TEST(JsonTextPlainNumber, NoExponentAndWholeNumbersWithoutPoint) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1"},
      {0.0, "0"},
      {0.25, "0.25"},
      {812.5, "812.5"},
      {-3.0, "-3"},
      {1e16, "10000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_number(c.value), c.expected);
}

// Byte order puts "Zeta" before "email", as capitals have lower codes. The integer 1 stays "1"
// while the double 1.0 becomes "1.0".
TEST(JsonTextCompact, SortsKeysByBytesAndUsesOwnNumberAndStringForms) {
  nlohmann::json value = {
      {"password", "p\"w"},
      {"email", "a@b"},
      {"name", "PC"},
      {"Zeta", 1},
      {"nested", {{"b", -2}, {"a", {1.0, nullptr, true, "x/y"}}}},
      {"\xc3\xa9", 0.5},  // a non-ASCII key sorts after every ASCII one
  };
  EXPECT_EQ(compact(value),
            R"({"Zeta":1,"email":"a@b","name":"PC","nested":{"a":[1.0,null,true,"x/y"],"b":-2},)"
            R"("password":"p\"w","é":0.5})");
  EXPECT_EQ(compact(nlohmann::json::object()), "{}");
  EXPECT_EQ(compact(nlohmann::json::array()), "[]");
  // JSON has no infinity, so null is written instead.
  EXPECT_EQ(compact(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonTextParse, RefusesWhatIsNotJsonAndValuesNestedTooDeep) {
  const auto nested = [](std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parse(R"({"a": [1, "]]]"]})"), (nlohmann::json{{"a", {1, "]]]"}}}));
  // A parsed null is a present value, distinct from the empty result of a failed parse.
  EXPECT_EQ(parse("null"), nlohmann::json());
  // The limit is inclusive, and the innermost empty array counts as a level.
  EXPECT_TRUE(parse(nested(kMaxNesting)).has_value());
  EXPECT_FALSE(parse(nested(kMaxNesting + 1)).has_value());
  // Brackets inside strings, escaped quotes included, are not nesting.
  EXPECT_TRUE(parse(nested(2, "\"" + std::string(500, '[') + "\\\"[\"")).has_value());
  // Deep enough to overflow the stack if it were ever copied or written.
  EXPECT_FALSE(parse(nested(5000000)).has_value());
  for (const char* text : {"", "{", "[1,]", "{} {}", "nul", "'x'"})
    EXPECT_FALSE(parse(text).has_value()) << text;
}

// A sequence cut off at the end gets one U+FFFD, but bytes that cannot form a character get one
// each, as in the last row, which lies above U+10FFFF. The literal "a\xff" is split from "b"
// because b would be read as another hex digit.
TEST(JsonTextUtf8, ValidatesAndReplacesIllFormedSequences) {
  const struct {
    std::string input;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"é✓😀", true, "é✓😀"},
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xe2\x9c", false, "\xEF\xBF\xBD"},                              // cut-off sequence
      {"\xf4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(lossy_utf8(c.input), c.lossy) << c.input;
  }
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it. "é✓😀x" cut to 3
// keeps nine bytes and swaps x for "…". A replaced sequence counts as one character, so "ab" plus
// a broken one fits into 3 and gets no ellipsis.
TEST(JsonTextCutShort, CutsAtACharacterAndStaysValid) {
  const struct {
    std::string input;
    std::size_t max_chars;
    std::string cut;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc…"},
      {"é✓😀x", 3, "é✓😀…"},
      {"ab\xEF\xBF", 3, "ab\xEF\xBF\xBD"},  // a cut-off sequence becomes U+FFFD
      {"a\xff" "bcd", 2, "a\xEF\xBF\xBD…"},
      {"", 0, ""},
      {"x", 0, "…"},
  };
  for (const auto& c : cases) {
    const std::string cut = cut_short(c.input, c.max_chars);
    EXPECT_EQ(cut, c.cut) << c.input;
    EXPECT_TRUE(is_valid_utf8(cut)) << c.input;
  }
}

}  // namespace
}  // namespace corvane::json_text
