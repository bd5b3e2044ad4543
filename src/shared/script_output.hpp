#pragma once
// Reading what Blender printed: marker lines and the end of a log file.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kWholeLog = std::numeric_limits<std::size_t>::max();

// The rest of the first line that starts with `marker` and a blank, trimmed.
std::optional<std::string> find_marker(std::string_view text, std::string_view marker);

// The last `max_chars` characters of the file, decoded as UTF-8 with invalid
// sequences replaced; a missing or unreadable file reads as empty.
std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars);

// The last `max_chars` characters (Unicode scalar values) of a UTF-8 text.
std::string tail_chars(std::string_view text, std::size_t max_chars);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace corvane
