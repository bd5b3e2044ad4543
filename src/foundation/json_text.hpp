#pragma once
// Exact JSON text: the bytes of settings.json, of the compact state record and
// of request bodies are fixed, so they are written here rather than left to a
// library's defaults.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json_text {

// A JSON string literal with its quotes: `"` and `\` escaped, \b \t \n \f \r,
// other control characters as \u00xx (lower-case hex), everything else as its
// UTF-8 bytes (the slash and non-ASCII included).
std::string quote(std::string_view text);

// Shortest text that reads back as the same double, as settings.json and the
// state record write numbers: plain notation for 1e-5 <= |v| < 1e16 with a
// whole number keeping ".0" (812.0, 0.0, -0.0); exponent notation otherwise,
// with a sign and no leading zeros (1e+16, 1.5e-7). Callers handle non-finite.
std::string number(double value);

// Shortest round-trip decimal without exponent, and a whole number without a
// decimal point (1.0 -> "1", 0.25 -> "0.25"): the form of numbers inside log
// lines and status texts.
std::string plain_number(double value);

// The value rounded to a fixed number of decimals with a dot, whatever the
// process's locale ("12.3" also under de_DE, where printf writes "12,3").
std::string fixed_number(double value, int decimals);

// Compact JSON of a value with object keys in byte order of their names.
std::string compact(const nlohmann::json& value);

// Arrays and objects nested deeper than this are refused by parse(): copying
// or writing such a value recurses once per level and would exhaust the stack.
inline constexpr std::size_t kMaxNesting = 128;

// The JSON value of the whole text, or nullopt when it is not JSON or nests
// deeper than kMaxNesting. Never throws.
std::optional<nlohmann::json> parse(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code);

// The text as UTF-8 (ill-formed sequences replaced) cut after `max_chars`
// characters, with "…" when something was left off: for quoting a value of
// any size in a message.
std::string cut_short(std::string_view text, std::size_t max_chars);

}  // namespace corvane::json_text
