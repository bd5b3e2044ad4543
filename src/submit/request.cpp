/*
 * Turns JSON into a Request. parse_request_text parses text, looking for repeated fields on the
 * way, and passes the result to read_request, which also takes a value already parsed. The fields
 * are read in a fixed order and the first problem ends the work, so one message comes back even
 * when several are wrong. Keys it does not know are ignored, and strings are checked for type
 * only, not for content.
 */
#include "submit/request.hpp"

#include <limits>
#include <set>
#include <vector>

namespace corvane {

namespace {

constexpr const char* kRecord = "struct Request";

std::string in_record(const std::string& problem) { return problem + " in " + kRecord; }

std::string wrong_type(const nlohmann::json& value, std::string_view key, std::string_view wanted) {
  return in_record("invalid type: " + std::string(value.type_name()) + ", expected " +
                   std::string(wanted) + " for field `" + std::string(key) + "`");
}

// A chunk of -1 gives "invalid value: -1, expected an unsigned 32-bit integer for field `chunk` in
// struct Request".
std::string out_of_range(const nlohmann::json& value, std::string_view key, std::string_view wanted) {
  return in_record("invalid value: " + value.dump() + ", expected " + std::string(wanted) +
                   " for field `" + std::string(key) + "`");
}

// The pointer looks into `object`, which must outlive it. A null counts as present, so the caller
// reports a wrong type rather than a missing field.
Result<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return fail(in_record("missing field `" + std::string(key) + "`"));
  return &*found;
}

Result<std::string> read_text(const nlohmann::json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(wrong_type(**value, key, "a string"));
  return (*value)->get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(wrong_type(**value, key, "a boolean"));
  return (*value)->get<bool>();
}

// Numbers with a fraction or an exponent, and integers beyond 64 bits, reach
// us as floating point: only the two integer kinds can be in range.
Result<std::optional<std::uint32_t>> read_optional_u32(const nlohmann::json& object,
                                                        std::string_view key) {
  constexpr const char* kWanted = "an unsigned 32-bit integer";
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::uint32_t>{};
  if (!found->is_number()) return fail(wrong_type(*found, key, kWanted));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // 4294967295 is the largest value let through; 4294967296 falls to the out_of_range below.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= kMax)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(found->get<std::uint64_t>()));
  // is_number_integer is true for the unsigned kind as well, so that one is ruled out here. The
  // parser makes plain non-negative integers unsigned; the signed kind can hold them when the
  // value was built in code from an int.
  if (found->is_number_integer() && !found->is_number_unsigned()) {
    const auto n = found->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax)
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
  }
  return fail(out_of_range(*found, key, kWanted));
}

Result<std::optional<std::int64_t>> read_optional_i64(const nlohmann::json& object,
                                                       std::string_view key) {
  constexpr const char* kWanted = "a signed 64-bit integer";
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::int64_t>{};
  if (!found->is_number()) return fail(wrong_type(*found, key, kWanted));
  // Asked first, as is_number_integer would hold here too, and 9223372036854775808 read as int64
  // would come out negative.
  if (found->is_number_unsigned()) {
    const auto n = found->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  } else if (found->is_number_integer()) {
    return std::optional<std::int64_t>(found->get<std::int64_t>());
  }
  return fail(out_of_range(*found, key, kWanted));
}

// The names read_request reads. One missing here would let a repeated field through, with one
// value silently replacing the other.
constexpr std::string_view kKeys[] = {"path", "name", "still", "frames", "chunk", "frame", "tiles"};

}  // namespace

Result<Request> read_request(const nlohmann::json& value) {
  if (!value.is_object())
    return fail("invalid type: " + std::string(value.type_name()) + ", expected " + kRecord);
  Request request;
  auto path = read_text(value, "path");
  if (!path) return fail(path.error());
  request.path = std::move(*path);
  auto name = read_text(value, "name");
  if (!name) return fail(name.error());
  request.name = std::move(*name);
  auto still = read_bool(value, "still");
  if (!still) return fail(still.error());
  request.still = *still;
  auto frames = read_text(value, "frames");
  if (!frames) return fail(frames.error());
  request.frames = std::move(*frames);
  auto chunk = read_optional_u32(value, "chunk");
  if (!chunk) return fail(chunk.error());
  request.chunk = *chunk;
  auto frame = read_optional_i64(value, "frame");
  if (!frame) return fail(frame.error());
  request.frame = *frame;
  auto tiles = read_text(value, "tiles");
  if (!tiles) return fail(tiles.error());
  request.tiles = std::move(*tiles);
  return request;
}

Result<Request> parse_request_text(std::string_view text) {
  // Keys seen so far in each open object; only the outermost one is the record.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    // In `[{"path": 1}]` only one object is open too, but the depth is 2, so keys inside an outer
    // array are not counted.
    if (event == Event::key && depth == 1 && open_objects.size() == 1 && duplicate.empty()) {
      const auto key = parsed.get<std::string>();
      bool ours = false;
      for (auto k : kKeys) ours = ours || k == key;
      // insert gives false for a key already there; only the first repeated one is kept for the
      // message.
      if (ours && !open_objects.back().insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& error) {
    return fail(in_record(std::string("malformed JSON: ") + error.what()));
  }
  // Comes after the parse, so broken JSON is reported first, but before read_request, whose object
  // no longer shows that a key came twice.
  if (!duplicate.empty()) return fail(in_record("duplicate field `" + duplicate + "`"));
  return read_request(value);
}

}  // namespace corvane
