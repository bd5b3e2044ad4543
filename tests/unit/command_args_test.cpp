/*
 * Feeds small JSON argument objects to the readers for whole numbers, texts, flags and objects,
 * and checks what each accepts, refuses and says when it refuses. Most cases go through args_of as
 * raw text, since a reader's answer can depend on how a number is written and not only on its
 * value. A reader's result is dereferenced only where the case expects success. The last test
 * chains readers through take_arguments, which fills one refusal text for the whole list.
 */
#include "app/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;

// Arguments as the page's JSON text, so that number forms ("5.0", "1e2")
// reach the readers exactly as the shell hands them over.
json args_of(const std::string& value_text) {
  // The text is spliced in as it stands, so a string case brings its own quotes, and text that
  // isn't JSON throws here before a reader is called.
  return json::parse(R"({"other":"ignored","key":)" + value_text + "}");
}

// A value is compared only where its taken flag is true; beside false, the 0 is just a filler.
struct NumberCase {
  const char* text;
  bool u32_taken;
  std::uint32_t u32_value;
  bool i64_taken;
  std::int64_t i64_value;
};

TEST(CommandArgs, WholeNumbersAndTheirLimits) {
  // 4294967295 is the last value for u32, so 4294967296 passes only as i64. 9223372036854775808
  // still parses as an unsigned integer but exceeds i64, while 18446744073709551616 fits no 64-bit
  // integer and is parsed as floating point. 12.0 and 1e2 are whole in value but are floating
  // point too, so both readers refuse them.
  const std::vector<NumberCase> cases = {
      {"0", true, 0, true, 0},
      {"5", true, 5, true, 5},
      {"4294967295", true, 4294967295u, true, 4294967295},
      {"4294967296", false, 0, true, 4294967296},
      {"-1", false, 0, true, -1},
      {"-0", true, 0, true, 0},
      {"9223372036854775807", false, 0, true, INT64_MAX},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      {"9223372036854775808", false, 0, false, 0},
      {"18446744073709551616", false, 0, false, 0},
      {"-9223372036854775809", false, 0, false, 0},
      {"5.5", false, 0, false, 0},
      {"12.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"1E2", false, 0, false, 0},
      {"\"5\"", false, 0, false, 0},
      {"true", false, 0, false, 0},
      {"[5]", false, 0, false, 0},
      {"null", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json args = args_of(c.text);
    auto u32 = arg_u32("save_options", args, "key");
    // ASSERT ends the test here, because the next step dereferences the result.
    ASSERT_EQ(u32.ok(), c.u32_taken);
    if (c.u32_taken) {
      EXPECT_EQ(*u32, c.u32_value);
    }
    auto i64 = arg_i64("job_detail", args, "key");
    ASSERT_EQ(i64.ok(), c.i64_taken);
    if (c.i64_taken) {
      EXPECT_EQ(*i64, c.i64_value);
    }
  }
}

// Values built in code (signed integers) are taken like parsed ones.
TEST(CommandArgs, NumbersBuiltInCode) {
  // The parser stores 5 as unsigned, but an int literal is stored as signed, so this 7 reaches the
  // reader as another JSON number type.
  EXPECT_EQ(*arg_u32("c", json{{"key", 7}}, "key"), 7u);
  EXPECT_FALSE(arg_u32("c", json{{"key", -7}}, "key").ok());
  EXPECT_EQ(*arg_i64("c", json{{"key", -7}}, "key"), -7);
  EXPECT_FALSE(arg_i64("c", json{{"key", 7.0}}, "key").ok());
}

TEST(CommandArgs, TextsFlagsAndObjectsTakeOnlyTheirOwnType) {
  struct Case {
    const char* text;
    bool is_text, is_flag, is_object;
  };
  const std::vector<Case> cases = {
      {R"("")", true, false, false},         {R"("a \"b\" é")", true, false, false},
      {"true", false, true, false},          {"false", false, true, false},
      {"0", false, false, false},            {"1", false, false, false},
      {R"("true")", true, false, false},     {R"({"path":"x"})", false, false, true},
      {"{}", false, false, true},            {"[]", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json args = args_of(c.text);
    // Each reader sees each row, so a row also proves the refusals: 1 is no flag, and "true" in
    // quotes is a text.
    EXPECT_EQ(arg_text("c", args, "key").ok(), c.is_text);
    EXPECT_EQ(arg_bool("c", args, "key").ok(), c.is_flag);
    EXPECT_EQ(arg_object("c", args, "key").ok(), c.is_object);
  }
  EXPECT_EQ(*arg_text("c", args_of(R"("a \"b\" é")"), "key"), "a \"b\" é");
  EXPECT_TRUE(*arg_bool("c", args_of("true"), "key"));
  EXPECT_EQ(*arg_object("c", args_of(R"({"path":"x"})"), "key"), json::parse(R"({"path":"x"})"));
}

// Every refusal names the command and the key, and says what was wrong.
TEST(CommandArgs, RefusalsNameTheCommandAndTheKey) {
  struct Case {
    json args;
    const char* problem;
  };
  // Keys match by case, so "Notify" leaves "notify" missing. An array in place of the arguments
  // has no keys and must give the same refusal instead of throwing.
  const std::vector<Case> cases = {
      {json::object(), "missing"},
      {json::parse(R"({"Notify":true})"), "missing"},
      {json::parse(R"({"notify":null})"), "null"},
      {json::parse(R"({"notify":"yes"})"), "true or false"},
      {json::array(), "missing"},
      {json::binary({1, 2, 3}), "raw bytes"},
      {json{{"notify", json::binary({1})}}, "raw bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto taken = arg_bool("save_options", c.args, "notify");
    ASSERT_FALSE(taken.ok());
    EXPECT_NE(taken.error().find("\"save_options\""), std::string::npos) << taken.error();
    EXPECT_NE(taken.error().find("\"notify\""), std::string::npos) << taken.error();
    EXPECT_NE(taken.error().find(c.problem), std::string::npos) << taken.error();
  }
}

// Arguments are taken left to right and the first that fails is the one
// named, whatever is wrong with the later ones.
TEST(CommandArgs, TakeArgumentsStopsAtTheFirstRefusal) {
  std::string refusal;
  // The tuple follows the order of the descriptors, so index 0 is id and index 1 is action.
  auto all = take_arguments("job_action", json::parse(R"({"id":-1,"action":"retry"})"), refusal,
                            I64{"id"}, Text{"action"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::get<0>(*all), -1);
  EXPECT_EQ(std::get<1>(*all), "retry");

  // Both values are bad, 1.5 as a whole number and 7 as a text, and id comes first.
  auto none = take_arguments("job_action", json::parse(R"({"id":1.5,"action":7})"), refusal,
                             I64{"id"}, Text{"action"});
  EXPECT_FALSE(none.has_value());
  EXPECT_NE(refusal.find("\"id\""), std::string::npos) << refusal;

  // Here id is accepted, so reading goes on to the missing action.
  auto second = take_arguments("job_action", json::parse(R"({"id":3})"), refusal, I64{"id"},
                               Text{"action"});
  EXPECT_FALSE(second.has_value());
  EXPECT_NE(refusal.find("\"action\""), std::string::npos) << refusal;
}

}  // namespace
}  // namespace corvane
