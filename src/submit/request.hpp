#pragma once
// What the page sends with submit_start: the chosen file and the render
// settings as the user typed them. The texts are interpreted by create_job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"

namespace corvane {

struct Request {
  std::string path;
  std::string name;
  bool still = false;
  std::string frames;
  std::optional<std::uint32_t> chunk;
  std::optional<std::int64_t> frame;
  std::string tiles;
};

// Reads the seven keys of a JSON object, ignoring all others. A missing
// required key, a value of the wrong type or a number outside its type's range
// is refused with a text that names "struct Request"; null `chunk` and `frame`
// read as absent.
Result<Request> read_request(const nlohmann::json& value);

// The same from JSON text, where a key given twice can still be seen (a parsed
// value has already merged it) and is refused as well.
Result<Request> parse_request_text(std::string_view text);

}  // namespace corvane
