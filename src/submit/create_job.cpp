/*
 * Turns the user's render settings into the JSON body of a new job, posts it and words the pool's
 * answer. create_job drives it: job_body, then the request, then queued_job, so a malformed frame
 * range or tile grid is refused before anything is sent. Frame numbers and tile sides share one
 * digit reader and differ in limits, signs and refusal text. Members of the pool's answers are
 * read through a lookup that yields null for what is absent.
 */
#include "submit/create_job.hpp"

#include <filesystem>
#include <limits>

#include "foundation/json_text.hpp"
#include "foundation/white_space.hpp"

namespace corvane {

namespace {

constexpr const char* kFramesRefusal = "Frames must look like 1-250.";
constexpr const char* kTilesRefusal = "Tiles must look like 4x4.";

// Decimal digits only, at least one; the value must not pass `limit`.
bool read_digits(std::string_view digits, std::uint64_t limit, std::uint64_t& value) {
  // Refusing empty digits here is what makes a lone sign, "1-" and "x4" fail instead of reading as
  // 0.
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= limit without computing it, so nothing wraps; limit must be at
    // least 9. With limit 4294967295 and value 429496729, digit 5 gives a bound of 429496729 and
    // passes, digit 6 gives 429496728 and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

Result<std::uint32_t> parse_tile_side(std::string_view text) {
  const std::string side = trim_white_space(text);
  std::string_view digits = side;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  if (!read_digits(digits, std::numeric_limits<std::uint32_t>::max(), value)) return fail(kTilesRefusal);
  return static_cast<std::uint32_t>(value);
}

// The result refers into value or to the static null, so value must outlive it.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

nlohmann::json optional_number(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

Result<std::int64_t> parse_frame_number(std::string_view text) {
  const std::string trimmed = trim_white_space(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  // The negative range reaches one further, so "-9223372036854775808" is accepted.
  if (!read_digits(digits, negative ? kMax + 1 : kMax, value)) return fail(kFramesRefusal);
  // Negating while unsigned is defined for 2^63 too, where negating the signed value would
  // overflow.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::string job_name(const Request& request) {
  std::string name = trim_white_space(request.name);
  if (!name.empty()) return name;
  const std::filesystem::path path(request.path);
  if (!path.has_filename()) return "job";
  return json_text::lossy_utf8(path.stem().string());
}

Result<nlohmann::json> job_body(const Request& request, const nlohmann::json& upload_answer) {
  nlohmann::json body = {{"name", job_name(request)},
                         {"blend_sha", member_or_null(upload_answer, "sha256")}};
  if (request.still) {
    std::string tiles = request.tiles;
    for (char& c : tiles)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the first x splits: "4x4x4" leaves "4x4" for the rows, which the digit reader refuses.
    const auto x = tiles.find('x');
    if (x == std::string::npos) return fail(kTilesRefusal);
    auto columns = parse_tile_side(std::string_view(tiles).substr(0, x));
    if (!columns) return fail(columns.error());
    auto rows = parse_tile_side(std::string_view(tiles).substr(x + 1));
    if (!rows) return fail(rows.error());
    body["mode"] = "tiles";
    body["frame_start"] = optional_number(request.frame);
    body["frame_end"] = optional_number(request.frame);
    body["tiles_x"] = *columns;
    body["tiles_y"] = *rows;
    return body;
  }
  body["mode"] = "frames";
  body["frames_per_chunk"] = optional_number(request.chunk);
  const std::string frames = trim_white_space(request.frames);
  // Without a typed range the body carries no frame_start or frame_end at all, unlike a still
  // without a frame, which sends them as null.
  if (frames.empty()) return body;
  const auto dash = frames.find('-');
  const std::string_view range = frames;
  // "10-20" splits into "10" and "20"; a single "7" has no dash and serves as both first and last
  // frame.
  const std::string_view first = dash == std::string::npos ? range : range.substr(0, dash);
  const std::string_view last = dash == std::string::npos ? range : range.substr(dash + 1);
  auto start = parse_frame_number(first);
  if (!start) return fail(start.error());
  auto end = parse_frame_number(last);
  if (!end) return fail(end.error());
  body["frame_start"] = *start;
  body["frame_end"] = *end;
  return body;
}

Submitted queued_job(const nlohmann::json& job_answer, const nlohmann::json& upload_answer) {
  Submitted queued;
  const auto& id = member_or_null(job_answer, "id");
  // is_number_integer is true for unsigned values as well, so they are kept out here and
  // range-checked below; an id that is no integer or passes the signed range leaves job_id at 0.
  if (id.is_number_integer() && !id.is_number_unsigned())
    queued.job_id = id.get<std::int64_t>();
  else if (id.is_number_unsigned() &&
           id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    queued.job_id = static_cast<std::int64_t>(id.get<std::uint64_t>());

  const auto& note = member_or_null(job_answer, "note");
  const std::string chunks = note.is_string()
                                 ? "the frame range is read from the scene"
                                 : json_text::compact(member_or_null(job_answer, "chunks_total")) + " chunks";
  const auto& version = member_or_null(upload_answer, "blend_version");
  const std::string saved_in = version.is_string() ? version.get<std::string>() : "?";
  queued.message = "Job " + std::to_string(queued.job_id) + " queued: " + chunks + ". Saved in Blender " +
                   saved_in + ", so workers need that version or newer.";
  return queued;
}

Result<Submitted> create_job(const ApiClient& client, const Request& request,
                             const nlohmann::json& upload_answer) {
  auto body = job_body(request, upload_answer);
  if (!body) return fail(body.error());
  auto created = api_request(client, "POST", "/api/jobs", std::move(*body), kCreateJobTimeoutSeconds);
  if (!created) return fail(format_api_error(created.error()));
  return queued_job(created.value(), upload_answer);
}

}  // namespace corvane
