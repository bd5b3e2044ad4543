/*
 * Turns raw program output into valid UTF-8, picks a marked line out of it, and cuts a text or a
 * log file down to its last characters.
 */
#include "shared/script_output.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "foundation/json_text.hpp"

namespace corvane {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

std::string to_valid_utf8(std::string_view bytes) { return json_text::lossy_utf8(bytes); }

std::optional<std::string> find_marker(std::string_view text, std::string_view marker) {
  // The blank is part of what must match: with the marker "DONE", the line "DONE 5" gives "5",
  // while "DONE5" and a bare "DONE" are passed over.
  std::string prefix(marker);
  prefix += ' ';
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix)
      return std::string(trim(line.substr(prefix.size())));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string tail_chars(std::string_view text, std::size_t max_chars) {
  std::size_t start = text.size();
  // Each pass steps back over one whole character: for "aé" (3 bytes) and a limit of 1, start goes
  // from 3 past the continuation byte to 1, and "é" is returned.
  for (std::size_t count = 0; start > 0 && count < max_chars; ++count) {
    --start;
    while (start > 0 && is_continuation(text[start])) --start;
  }
  return std::string(text.substr(start));
}

std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars) {
  // stdio rather than streams: a folder or a read error must give an empty
  // text, never an exception.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return {};
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  // On Linux a folder opens but fails on its first read, so it ends here; what was read before an
  // error is dropped too.
  if (std::ferror(file.get())) return {};
  return tail_chars(to_valid_utf8(bytes), max_chars);
}

}  // namespace corvane
