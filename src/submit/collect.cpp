/*
 * Runs Blender with a collecting script and turns the one marked line it prints into a checked
 * Collected value. Arguments are built from the run's paths, the child process is held to a time
 * limit, and its output is searched for the marker; the JSON after it is parsed under a nesting
 * limit and each field is checked for its type. A failure at any step comes back as a text with
 * the context of that step added in front.
 */
#include "submit/collect.hpp"

#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json_text.hpp"
#include "platform/child_process.hpp"
#include "shared/script_output.hpp"

namespace corvane {

namespace {

constexpr std::size_t kOutputTailChars = 1500;
// The order matters: it is the order of the values in a list answer, and from_values picks each
// field's check by its index here.
constexpr std::string_view kFields[] = {"main", "copied", "packed", "missing"};
// Blender may print anything; what of it reaches the user stays readable.
constexpr std::size_t kQuotedValueChars = 100;
constexpr std::size_t kReaderTextChars = 300;

// Thrown by the parse callback to stop at the first level too deep.
struct TooDeep {};

Result<std::string> as_text(const nlohmann::json& value, std::string_view field) {
  if (!value.is_string())
    return fail("`" + std::string(field) + "` must be a string, not " + value.type_name());
  return value.get<std::string>();
}

Result<std::vector<std::string>> as_text_list(const nlohmann::json& value, std::string_view field) {
  if (!value.is_array())
    return fail("`" + std::string(field) + "` must be a list of strings, not " + value.type_name());
  std::vector<std::string> texts;
  for (const auto& entry : value) {
    if (!entry.is_string())
      return fail("`" + std::string(field) + "` must hold only strings, not " + entry.type_name());
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// Only integers written without fraction or exponent reach us as integer kinds.
Result<std::uint32_t> as_count(const nlohmann::json& value, std::string_view field) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // A negative number, 3.0 and 1e2 all arrive as other kinds and are refused; the range is checked
  // at 64 bits, before the cast could cut the value down.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMax)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return fail("`" + std::string(field) + "` must be a whole number from 0 to 4294967295, not " +
              json_text::cut_short(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        kQuotedValueChars));
}

// All four pointers must be set. Fields are checked in kFields order and the first bad one decides
// the error, so a half-filled result is never returned.
Result<Collected> from_values(const nlohmann::json* values[4]) {
  Collected collected;
  auto main = as_text(*values[0], kFields[0]);
  if (!main) return fail(main.error());
  collected.main = std::move(*main);
  auto copied = as_text_list(*values[1], kFields[1]);
  if (!copied) return fail(copied.error());
  collected.copied = std::move(*copied);
  auto packed = as_count(*values[2], kFields[2]);
  if (!packed) return fail(packed.error());
  collected.packed = *packed;
  auto missing = as_text_list(*values[3], kFields[3]);
  if (!missing) return fail(missing.error());
  collected.missing = std::move(*missing);
  return collected;
}

}  // namespace

// Accepts either an object with the four named fields, where other members are ignored, or a list
// of exactly four values in kFields order. Both forms end in from_values, so the same type checks
// apply.
Result<Collected> parse_collected(std::string_view json_text) {
  // A parsed object has already merged a repeated member, so repeats of the
  // four fields are caught while parsing. Nesting is limited as in the pool's
  // answers: copying or writing a value recurses once per level.
  std::vector<std::set<std::string>> open_objects;
  std::set<std::string> repeated;
  // The parser calls this as it reads. Depth is 0 at the start of the outermost value, so exactly
  // kMaxNesting levels may be open, and one more throws before it is built.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (static_cast<std::size_t>(depth) >= json_text::kMaxNesting) throw TooDeep{};
    }
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    // Depth 1 with one open object means a key of the outermost object; the same key in a nested
    // object is no repeat.
    if (event == Event::key && depth == 1 && open_objects.size() == 1) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) repeated.insert(std::move(key));
    }
    // Returning true keeps the value; false would make the parser leave it out of the result.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json_text.begin(), json_text.end(), watch);
  } catch (const TooDeep&) {
    return fail("not JSON: nested deeper than " + std::to_string(json_text::kMaxNesting) + " levels");
  } catch (const nlohmann::json::exception& error) {
    return fail("not JSON: " + json_text::cut_short(error.what(), kReaderTextChars));
  }
  const nlohmann::json* values[4] = {};
  if (value.is_array()) {
    if (value.size() != 4)
      return fail("a list must hold the 4 fields, not " + std::to_string(value.size()) + " values");
    // The pointers reach into `value`, which must stay alive and unchanged until from_values has
    // copied the fields.
    for (std::size_t i = 0; i < 4; ++i) values[i] = &value[i];
    return from_values(values);
  }
  if (!value.is_object()) return fail(std::string("expected an object, not ") + value.type_name());
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string field(kFields[i]);
    // Tested before the lookup, which would find just the one merged value and hide the repeat.
    if (repeated.contains(field)) return fail("`" + field + "` is given twice");
    auto found = value.find(field);
    if (found == value.end()) return fail("`" + field + "` is missing");
    values[i] = &*found;
  }
  return from_values(values);
}

Result<Collected> read_collected(std::string_view standard_output) {
  // Converted before the search, so the JSON and the output quoted in an error are both valid
  // UTF-8, and tail_chars can count whole characters.
  const std::string output = to_valid_utf8(standard_output);
  auto answer = find_marker(output, kCollectedMarker);
  if (!answer)
    return fail("Blender couldn't prepare the scene:\n" + tail_chars(output, kOutputTailChars));
  auto collected = parse_collected(*answer);
  if (!collected) return fail("unexpected answer from collect_task.py: " + collected.error());
  return collected;
}

// Blender handles its arguments in order: --disable-autoexec must precede the scene to apply when
// it loads, and the script must follow it to find the scene open. Blender ignores what comes after
// "--", which leaves the output folder for the script to read.
std::vector<std::string> collection_arguments(const CollectionRun& run) {
  return {"-b",       "--disable-autoexec", run.scene.string(), "--python",
          run.script.string(), "--",        run.out_dir.string()};
}

Result<Collected> run_collection(const CollectionRun& run) {
  ChildProcessOptions options;
  options.program = run.blender;
  options.arguments = collection_arguments(run);
  options.time_limit = run.time_limit;
  auto finished = run_child_process(options);
  if (!finished) return fail("can't run Blender: " + finished.error());
  // Tested before the output is read, so a run that was stopped is reported as such and not as a
  // missing marker line.
  if (finished->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.time_limit).count();
    // Whole minutes are given as minutes: 600 s reads "10 minutes", while 90 s stays "90 s".
    const std::string limit = seconds % 60 == 0 ? std::to_string(seconds / 60) + " minutes"
                                                : std::to_string(seconds) + " s";
    return fail("Blender didn't finish collecting the scene within " + limit +
                ", so it was stopped.");
  }
  return read_collected(finished->standard_output);
}

}  // namespace corvane
