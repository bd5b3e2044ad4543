/*
 * Checks how a submit request becomes the JSON body of a job, and how the pool's answer becomes
 * the line the user reads. The helpers build a Request, job_body joins it with the answer of an
 * upload, and the result is compared as compact text, so key names, key order and explicit nulls
 * are all fixed. Input that can't be read comes back as an error value with one fixed sentence for
 * frames and another for tiles. The tests share no changing state and can run in any order.
 */
#include "submit/create_job.hpp"

#include <gtest/gtest.h>

#include "foundation/json_text.hpp"

namespace corvane {
namespace {

using nlohmann::json;

Request animation(std::string frames, std::optional<std::uint32_t> chunk = std::nullopt) {
  Request request;
  request.path = "/home/u/shot_010.blend";
  request.name = "Shot";
  request.frames = std::move(frames);
  request.chunk = chunk;
  return request;
}

// Starts from an animation with an empty frame range, so the body depends on the tiles and the
// optional frame alone.
Request still(std::string tiles, std::optional<std::int64_t> frame = std::nullopt) {
  Request request = animation("");
  request.still = true;
  request.tiles = std::move(tiles);
  request.frame = frame;
  return request;
}

// The answer of an upload: job_body takes blend_sha from "sha256", and queued_job puts
// "blend_version" into its message.
const json kUpload = {{"sha256", "ab"}, {"blend_version", "3.4.1"}};

TEST(CreateJobTest, ParseFrameNumber) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Surrounding white space is dropped, including U+00A0 and U+3000, and one sign is allowed. The
  // rest must be ASCII digits, so the Arabic digit U+0661 is refused. The limits are those of a
  // signed 64-bit number: one past either end is an error and doesn't wrap.
  const Case cases[] = {
      {"1", 1}, {" +5 ", 5}, {"-3", -3}, {"\t250\n", 250}, {"\u00a07\u3000", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}}, {"-9223372036854775809", {}}, {"", {}}, {"-", {}}, {"+", {}},
      {"abc", {}}, {"1.5", {}}, {"1 2", {}}, {"--1", {}}, {"\u0661", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame_number(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "Frames must look like 1-250.");
    }
  }
}

TEST(CreateJobTest, AnimationBodies) {
  struct Case {
    const char* frames;
    std::optional<std::uint32_t> chunk;
    const char* body;
  };
  // A single number fills both ends of the range. In "5--3" the first dash separates and the
  // second is a sign, giving 5 to -3; an end before the start is accepted here. A blank range
  // drops both frame keys, while a missing chunk size is sent as null.
  const Case cases[] = {
      {" 1 - 250 ", 10,
       R"({"blend_sha":"ab","frame_end":250,"frame_start":1,"frames_per_chunk":10,"mode":"frames","name":"Shot"})"},
      {"10", std::nullopt,
       R"({"blend_sha":"ab","frame_end":10,"frame_start":10,"frames_per_chunk":null,"mode":"frames","name":"Shot"})"},
      {"+5", 1,
       R"({"blend_sha":"ab","frame_end":5,"frame_start":5,"frames_per_chunk":1,"mode":"frames","name":"Shot"})"},
      {"5--3", std::nullopt,
       R"({"blend_sha":"ab","frame_end":-3,"frame_start":5,"frames_per_chunk":null,"mode":"frames","name":"Shot"})"},
      {"  ", std::nullopt, R"({"blend_sha":"ab","frames_per_chunk":null,"mode":"frames","name":"Shot"})"},
  };
  for (const auto& c : cases) {
    auto body = job_body(animation(c.frames, c.chunk), kUpload);
    ASSERT_TRUE(body) << c.frames << ": " << body.error();
    EXPECT_EQ(json_text::compact(*body), c.body) << c.frames;
  }
  // The last text has an en dash, which doesn't count as a separator.
  for (const char* bad : {"5-", "-", "a-b", "1-x", "1–5"}) {
    auto body = job_body(animation(bad), kUpload);
    ASSERT_FALSE(body) << bad;
    EXPECT_EQ(body.error(), "Frames must look like 1-250.");
  }
}

TEST(CreateJobTest, StillBodies) {
  // A capital X separates as well, and the one frame is used as both start and end.
  auto body = job_body(still("4X4", 12), kUpload);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(json_text::compact(*body),
            R"({"blend_sha":"ab","frame_end":12,"frame_start":12,"mode":"tiles","name":"Shot","tiles_x":4,"tiles_y":4})");
  // Without a frame both frame keys are sent as null, unlike a blank animation range, which leaves
  // them out. An upload answer without "sha256" gives a null blend_sha.
  auto spaced = job_body(still(" 2 x 3 "), json::object());
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(json_text::compact(*spaced),
            R"({"blend_sha":null,"frame_end":null,"frame_start":null,"mode":"tiles","name":"Shot","tiles_x":2,"tiles_y":3})");
  // Tile counts are unsigned 32-bit numbers with an optional plus sign. Zero passes here, and
  // 4294967295 is the largest accepted; 4294967296 is in the refused list below.
  auto zero = job_body(still("0x+4294967295"), kUpload);
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ((*zero)["tiles_x"], 0);
  EXPECT_EQ((*zero)["tiles_y"], 4294967295u);
  for (const char* bad : {"4*4", "x4", "4x", "4x4x4", "-1x4", "4x4294967296", "", "ax4"}) {
    auto refused = job_body(still(bad), kUpload);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Tiles must look like 4x4.");
  }
}

TEST(CreateJobTest, JobName) {
  struct Case {
    const char* name;
    const char* path;
    const char* expected;
  };
  // A trimmed name wins. If it is blank, the file name without its last extension is used, so
  // archive.tar.gz gives "archive.tar", and a path with no file name gives "job". The byte 0xff is
  // not valid UTF-8 and becomes U+FFFD.
  const Case cases[] = {
      {"  My job ", "/x/a.blend", "My job"}, {" \t ", "/x/shot_010.blend", "shot_010"},
      {"", "/x/project.zip", "project"},     {"", "/x/archive.tar.gz", "archive.tar"},
      {"", "/x/", "job"},                    {"", "", "job"},
      {"", "/x/bad\xff.blend", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Request request = animation("");
    request.name = c.name;
    request.path = c.path;
    EXPECT_EQ(job_name(request), c.expected) << c.path;
  }
}

TEST(CreateJobTest, QueuedMessage) {
  struct Case {
    json job;
    json upload;
    std::int64_t id;
    const char* message;
  };
  // The id counts only if it is an integer that fits 64 signed bits; 2.5, a missing id and
  // 18446744073709551615 all give 0. chunks_total is printed as JSON, hence null when missing and
  // quotes around "4". A version that is missing or no string shows as a question mark.
  const Case cases[] = {
      {{{"id", 42}, {"chunks_total", 25}}, kUpload, 42,
       "Job 42 queued: 25 chunks. Saved in Blender 3.4.1, so workers need that version or newer."},
      {{{"id", -7}, {"chunks_total", 1}, {"note", "x"}}, json::object(), -7,
       "Job -7 queued: the frame range is read from the scene. Saved in Blender ?, so workers need that "
       "version or newer."},
      {{{"id", 2.5}}, {{"blend_version", 3}}, 0,
       "Job 0 queued: null chunks. Saved in Blender ?, so workers need that version or newer."},
      {json::array({1}), kUpload, 0,
       "Job 0 queued: null chunks. Saved in Blender 3.4.1, so workers need that version or newer."},
      {{{"id", 18446744073709551615u}, {"chunks_total", "4"}, {"note", 1}}, kUpload, 0,
       "Job 0 queued: \"4\" chunks. Saved in Blender 3.4.1, so workers need that version or newer."},
  };
  for (const auto& c : cases) {
    auto queued = queued_job(c.job, c.upload);
    EXPECT_EQ(queued.job_id, c.id) << c.job.dump();
    EXPECT_EQ(queued.message, c.message) << c.job.dump();
  }
}

}  // namespace
}  // namespace corvane
