#include "blender/windows_command_line.hpp"

#include <unicode/ustring.h>

#include <algorithm>

namespace corvane {
namespace {

std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? out : std::u16string();
}

std::string to_utf8(const std::u16string& text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  u_strToUTF8WithSub(nullptr, 0, &length, source, static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, nullptr, source, static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &status);
  return U_SUCCESS(status) ? out : std::string();
}

// Full upper-casing (the German sharp s becomes SS), locale-independent.
std::string upper_case(std::string_view name) {
  const std::u16string source = to_utf16(name);
  if (source.empty()) return {};
  const auto* input = reinterpret_cast<const UChar*>(source.data());
  const auto input_length = static_cast<int32_t>(source.size());
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToUpper(nullptr, 0, input, input_length, "", &status);
  std::u16string upper(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToUpper(reinterpret_cast<UChar*>(upper.data()), length, input, input_length, "", &status);
  return U_SUCCESS(status) ? to_utf8(upper) : std::string(name);
}

}  // namespace

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& arguments) {
  std::string line = quote_argument(program);
  for (const auto& argument : arguments) {
    line += ' ';
    line += quote_argument(argument);
  }
  return line;
}

std::vector<std::pair<std::string, std::string>> sorted_environment(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> keyed;
  keyed.reserve(environment.size());
  for (const auto& pair : environment) keyed.emplace_back(upper_case(pair.first), pair);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

std::u16string environment_block(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::u16string block;
  for (const auto& [name, value] : sorted_environment(environment)) {
    block += to_utf16(name + "=" + value);
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace corvane
