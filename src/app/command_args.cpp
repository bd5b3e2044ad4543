#include "app/command_args.hpp"

#include <limits>

namespace corvane {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string refusal(std::string_view command, std::string_view key, std::string_view problem) {
  return "The command " + quoted(command) + " can't take its argument " + quoted(key) + ": " +
         std::string(problem);
}

// The value under `key`, or the refusal for a payload that is no JSON object
// of arguments, a missing key or null.
Result<const nlohmann::json*> lookup(std::string_view command, const nlohmann::json& args,
                                     std::string_view key, std::string_view wanted) {
  if (args.is_binary())
    return fail(refusal(command, key, "the arguments came as raw bytes, not as JSON"));
  if (!args.is_object()) return fail(refusal(command, key, "the key is missing"));
  auto found = args.find(key);
  if (found == args.end()) return fail(refusal(command, key, "the key is missing"));
  if (found->is_null())
    return fail(refusal(command, key, "it is null, but must be " + std::string(wanted)));
  if (found->is_binary())
    return fail(refusal(command, key, "it came as raw bytes, but must be " + std::string(wanted)));
  return &*found;
}

const char* const kTextWanted = "a string";
const char* const kBoolWanted = "true or false";
const char* const kU32Wanted = "a whole number from 0 to 4294967295";
const char* const kI64Wanted =
    "a whole number from -9223372036854775808 to 9223372036854775807";
const char* const kObjectWanted = "a JSON object";

std::string wrong(std::string_view wanted) { return "it must be " + std::string(wanted); }

}  // namespace

Result<std::string> arg_text(std::string_view command, const nlohmann::json& args,
                             std::string_view key) {
  auto value = lookup(command, args, key, kTextWanted);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(refusal(command, key, wrong(kTextWanted)));
  return (*value)->get_ref<const std::string&>();
}

Result<bool> arg_bool(std::string_view command, const nlohmann::json& args, std::string_view key) {
  auto value = lookup(command, args, key, kBoolWanted);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(refusal(command, key, wrong(kBoolWanted)));
  return (*value)->get<bool>();
}

// The JSON reader keeps numbers written with a fraction or an exponent (and
// integers too large for 64 bits) as floating point, so only the two integer
// kinds can be whole numbers here.
Result<std::uint32_t> arg_u32(std::string_view command, const nlohmann::json& args,
                              std::string_view key) {
  auto value = lookup(command, args, key, kU32Wanted);
  if (!value) return fail(value.error());
  const nlohmann::json& number = **value;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (number.is_number_unsigned()) {
    auto n = number.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (number.is_number_integer()) {
    auto n = number.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  }
  return fail(refusal(command, key, wrong(kU32Wanted)));
}

Result<std::int64_t> arg_i64(std::string_view command, const nlohmann::json& args,
                             std::string_view key) {
  auto value = lookup(command, args, key, kI64Wanted);
  if (!value) return fail(value.error());
  const nlohmann::json& number = **value;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (number.is_number_unsigned()) {
    auto n = number.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::int64_t>(n);
  } else if (number.is_number_integer()) {
    return number.get<std::int64_t>();
  }
  return fail(refusal(command, key, wrong(kI64Wanted)));
}

Result<nlohmann::json> arg_object(std::string_view command, const nlohmann::json& args,
                                  std::string_view key) {
  auto value = lookup(command, args, key, kObjectWanted);
  if (!value) return fail(value.error());
  if (!(*value)->is_object()) return fail(refusal(command, key, wrong(kObjectWanted)));
  return **value;
}

}  // namespace corvane
