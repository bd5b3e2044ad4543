#include "foundation/unicode_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane {
namespace {

bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string clean_file_name(std::string_view text, std::size_t max_code_points) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  for (std::size_t taken = 0; offset < length && taken < max_code_points; ++taken) {
    const int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && keeps(c)) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    } else {
      out.push_back('_');
    }
  }
  const std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  const std::size_t last = out.find_last_not_of('.');
  out.erase(last == std::string::npos ? 0 : last + 1);
  return out;
}

}  // namespace corvane
