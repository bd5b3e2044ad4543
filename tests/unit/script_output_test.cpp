/*
 * Tests the helpers that turn the raw output of a script into text and values. Bytes from a log
 * are made valid UTF-8, the tail is cut by characters rather than bytes, and a marker line yields
 * the value behind it. Most cases are tables of input and expected result.
 */
#include "shared/script_output.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FindMarker, FindsTheRestOfTheFirstMarkerLine) {
  struct Case {
    const char* text;
    const char* marker;
    std::optional<std::string> expected;
  };
  // A marker counts just at the start of a line and as a whole word, so CORVANE_GPUX does not
  // match. The value loses surrounding spaces and the carriage return, the first match wins, and a
  // marker without a value gives nothing.
  const Case cases[] = {
      {"Blender 4.2\r\nCORVANE_GPU  CUDA \r\nmore\r\n", "CORVANE_GPU", "CUDA"},
      {"CORVANE_GPU OPTIX\nCORVANE_GPU CUDA\n", "CORVANE_GPU", "OPTIX"},
      {"CORVANE_GPUX CUDA\n", "CORVANE_GPU", std::nullopt},
      {"  CORVANE_GPU CUDA\n", "CORVANE_GPU", std::nullopt},
      {"x CORVANE_GPU CUDA\n", "CORVANE_GPU", std::nullopt},
      {"CORVANE_GPU\n", "CORVANE_GPU", std::nullopt},
      {"first\nCORVANE_BENCH_SECONDS 12.5", "CORVANE_BENCH_SECONDS", "12.5"},
      {"CORVANE_DONE {\"a\": 1}\r", "CORVANE_DONE", "{\"a\": 1}"},
      {"", "CORVANE_DONE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_marker(c.text, c.marker), c.expected) << c.text;
}

TEST(TailChars, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters: the last 3 in the mixed case take 2 + 3 + 4 = 9 bytes.
  const Case cases[] = {
      {"0123456789", 1500, "0123456789"},
      {"0123456789", 3, "789"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 0, ""},
      {"abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"", 5, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tail_chars(c.text, c.max), c.expected) << c.text << " " << c.max;
  EXPECT_EQ(tail_chars("whole", kWholeLog), "whole");
}

TEST(ToValidUtf8, ReplacesEachInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // A character cut off after a valid start gives one replacement, while bytes that cannot belong
  // together give one each. The literal after \xFF is split because the b would be read as another
  // hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // cut-off two-byte character
      {"\xE2\x82", r},  // cut-off three-byte character: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.bytes), c.expected) << c.bytes;
}

TEST(ReadLogTail, ReadsTheEndOfTheFileAsText) {
  TempDir dir;
  const auto log = dir.path() / "blender.log";
  write_file(log, "line one\nbad \xFF byte\nlast \xE2\x82\xAC");
  EXPECT_EQ(read_log_tail(log, kWholeLog), "line one\nbad \xEF\xBF\xBD byte\nlast \xE2\x82\xAC");
  // Six characters but eight bytes, since the euro sign takes three.
  EXPECT_EQ(read_log_tail(log, 6), "last \xE2\x82\xAC");
  // The replacement counts as one character of the tail.
  EXPECT_EQ(read_log_tail(log, 20), "ne\nbad \xEF\xBF\xBD byte\nlast \xE2\x82\xAC");
  // A log that cannot be read gives an empty text, not an error.
  EXPECT_EQ(read_log_tail(dir.path() / "missing.log", 100), "");
  EXPECT_EQ(read_log_tail(dir.path(), 100), "");  // a folder is unreadable as a log
}

}  // namespace
}  // namespace corvane
