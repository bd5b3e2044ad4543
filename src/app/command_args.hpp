#pragma once
// Taking a command's arguments from the page's JSON object. Every argument is
// outside input: a missing key, null, a value of another type or a number out
// of range refuses the invocation with a text that names the command and the
// key. Extra keys are ignored. A binary value where JSON was expected (a raw
// byte payload) is refused for every key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"

namespace corvane {

// A JSON string.
Result<std::string> arg_text(std::string_view command, const nlohmann::json& args,
                             std::string_view key);
// true or false only.
Result<bool> arg_bool(std::string_view command, const nlohmann::json& args, std::string_view key);
// An integer from 0 to 4294967295, written without fraction or exponent.
Result<std::uint32_t> arg_u32(std::string_view command, const nlohmann::json& args,
                              std::string_view key);
// An integer in the signed 64-bit range, written without fraction or exponent.
Result<std::int64_t> arg_i64(std::string_view command, const nlohmann::json& args,
                             std::string_view key);
// A JSON object, handed over unchanged for the body's own reader.
Result<nlohmann::json> arg_object(std::string_view command, const nlohmann::json& args,
                                  std::string_view key);

// Readers for the command table, one per argument, named by their key.
struct Text {
  std::string_view key;
  Result<std::string> take(std::string_view command, const nlohmann::json& args) const {
    return arg_text(command, args, key);
  }
};
struct Flag {
  std::string_view key;
  Result<bool> take(std::string_view command, const nlohmann::json& args) const {
    return arg_bool(command, args, key);
  }
};
struct U32 {
  std::string_view key;
  Result<std::uint32_t> take(std::string_view command, const nlohmann::json& args) const {
    return arg_u32(command, args, key);
  }
};
struct I64 {
  std::string_view key;
  Result<std::int64_t> take(std::string_view command, const nlohmann::json& args) const {
    return arg_i64(command, args, key);
  }
};
struct Object {
  std::string_view key;
  Result<nlohmann::json> take(std::string_view command, const nlohmann::json& args) const {
    return arg_object(command, args, key);
  }
};

template <typename Reader>
using taken_type =
    std::decay_t<decltype(std::declval<Reader>().take(std::string_view{}, nlohmann::json{}).value())>;

// Takes every argument in order and stops at the first that cannot be taken,
// leaving its refusal in `refusal`.
template <typename... Readers>
std::optional<std::tuple<taken_type<Readers>...>> take_arguments(std::string_view command,
                                                                 const nlohmann::json& args,
                                                                 std::string& refusal,
                                                                 const Readers&... readers) {
  std::tuple<std::optional<taken_type<Readers>>...> slots;
  auto take_one = [&](const auto& reader, auto& slot) {
    auto taken = reader.take(command, args);
    if (!taken) {
      refusal = taken.error();
      return false;
    }
    slot = std::move(taken).value();
    return true;
  };
  bool all = std::apply(
      [&](auto&... each) { return (take_one(readers, each) && ...); }, slots);
  if (!all) return std::nullopt;
  return std::apply([](auto&... each) { return std::tuple<taken_type<Readers>...>(std::move(*each)...); },
                    slots);
}

}  // namespace corvane
