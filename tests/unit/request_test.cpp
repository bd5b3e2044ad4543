/*
 * Feeds JSON text to parse_request_text and checks either the fields of the parsed request or the
 * message of its error. Accepted texts are compared value by value, while refused ones run through
 * a table that pairs each text with a part its message must contain. Together the cases fix how
 * keys, optional numbers, integer ranges and value types are treated.
 */
#include "submit/request.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RequestTest, ReadsAllSevenKeysAndIgnoresOthers) {
  auto request = parse_request_text(
      R"({"path":"/s/shot.blend","name":"Shot","still":true,"frames":"1-250","chunk":10,)"
      R"("frame":-3,"tiles":"2x2","extra":[1,2],"extra":{}})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->path, "/s/shot.blend");
  EXPECT_EQ(request->name, "Shot");
  EXPECT_TRUE(request->still);
  EXPECT_EQ(request->frames, "1-250");
  EXPECT_EQ(request->chunk, 10u);
  EXPECT_EQ(request->frame, -3);
  EXPECT_EQ(request->tiles, "2x2");
}

TEST(RequestTest, NullOrAbsentChunkAndFrameReadAsAbsent) {
  // The first text spells the two keys with null, the second leaves them out; both must parse and
  // give the same empty optionals.
  for (const char* text : {R"({"path":"a","name":"","still":false,"frames":"","chunk":null,"frame":null,"tiles":""})",
                           R"({"path":"a","name":"","still":false,"frames":"","tiles":""})"}) {
    auto request = parse_request_text(text);
    ASSERT_TRUE(request) << request.error();
    EXPECT_FALSE(request->chunk.has_value());
    EXPECT_FALSE(request->frame.has_value());
  }
}

TEST(RequestTest, NumberLimits) {
  // The numbers are pasted in as text, so the parser sees exactly these digits.
  auto with = [](const std::string& chunk, const std::string& frame) {
    return parse_request_text(R"({"path":"a","name":"","still":false,"frames":"","tiles":"","chunk":)" + chunk +
                              R"(,"frame":)" + frame + "}");
  };
  // 4294967295 is the largest 32-bit unsigned value; the refusals below try 4294967296, one more,
  // and do the same for the largest `frame`.
  auto widest = with("4294967295", "-9223372036854775808");
  ASSERT_TRUE(widest) << widest.error();
  EXPECT_EQ(widest->chunk, 4294967295u);
  EXPECT_EQ(widest->frame, INT64_MIN);
  auto largest_frame = with("0", "9223372036854775807");
  ASSERT_TRUE(largest_frame) << largest_frame.error();
  EXPECT_EQ(largest_frame->frame, INT64_MAX);
}

TEST(RequestTest, Refusals) {
  // Holds the other required keys without braces or `path`, so that each case can put its own
  // `path` in front or a number behind.
  const std::string rest = R"("name":"","still":false,"frames":"","tiles":"")";
  struct Case {
    std::string text;
    std::string names;  // the part the message must name
  };
  // 5.0 and 1e3 are whole numbers in value but are still refused, because the notation must be
  // that of an integer. The last case lists values in an array without keys, so its message can
  // name just the struct.
  const Case cases[] = {
      {"{" + rest + "}", "`path`"},                                        // missing key
      {R"({"path":"a","path":"b",)" + rest + "}", "duplicate field `path`"},  // given twice
      {R"({"path":"a","name":"","still":"true","frames":"","tiles":""})", "`still`"},
      {R"({"path":"a","name":"","still":1,"frames":"","tiles":""})", "`still`"},
      {R"({"path":7,)" + rest + "}", "`path`"},
      {R"({"path":null,)" + rest + "}", "`path`"},
      {R"({"path":"a",)" + rest + R"(,"chunk":-1})", "`chunk`"},
      {R"({"path":"a",)" + rest + R"(,"chunk":4294967296})", "`chunk`"},
      {R"({"path":"a",)" + rest + R"(,"chunk":5.0})", "`chunk`"},
      {R"({"path":"a",)" + rest + R"(,"chunk":"5"})", "`chunk`"},
      {R"({"path":"a",)" + rest + R"(,"frame":9223372036854775808})", "`frame`"},
      {R"({"path":"a",)" + rest + R"(,"frame":1e3})", "`frame`"},
      {R"(["a","",false,"",null,null,""])", "struct Request"},
  };
  for (const auto& c : cases) {
    auto request = parse_request_text(c.text);
    ASSERT_FALSE(request) << c.text;
    EXPECT_NE(request.error().find("struct Request"), std::string::npos) << request.error();
    EXPECT_NE(request.error().find(c.names), std::string::npos) << request.error();
  }
}

TEST(RequestTest, RepeatedKeysInsideOtherValuesOrOfIgnoredKeysAreFine) {
  // `path` repeats one level down and the ignored `x` repeats at the top; a repeated `path` at the
  // top level is what gets refused.
  auto request = parse_request_text(
      R"({"path":"a","name":"","still":false,"frames":"","tiles":"","x":{"path":1,"path":2},"x":3})");
  EXPECT_TRUE(request) << request.error();
}

}  // namespace
}  // namespace corvane
