#include "foundation/credential_windows.hpp"

#include <cstdio>

#include "foundation/json_text.hpp"

namespace corvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  // Well-formed input from here on, so decoding needs no checks.
  const std::string valid = json_text::lossy_utf8(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const auto next = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(valid[i + k]) & 0x3F);
    };
    char32_t c;
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if (lead < 0xE0) {
      c = (static_cast<char32_t>(lead & 0x1F) << 6) | next(1);
      i += 2;
    } else if (lead < 0xF0) {
      c = (static_cast<char32_t>(lead & 0x0F) << 12) | (next(1) << 6) | next(2);
      i += 3;
    } else {
      c = (static_cast<char32_t>(lead & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
      i += 4;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      json_text::append_utf8(
          out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      json_text::append_utf8(out, kReplacement);
    } else {
      json_text::append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string credential_target(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::u16string target = utf8_to_utf16("Corvane:" + std::string(server));
  target.push_back(u'\0');
  return target;
}

std::uint32_t hresult_from_win32(std::uint32_t code) { return 0x80070000u | (code & 0xFFFFu); }

std::string credential_error_description(std::uint32_t code,
                                         const std::optional<std::u16string>& system_message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", hresult_from_win32(code));
  std::string message = system_message ? utf16_to_utf8(*system_message) : std::string();
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' ||
                              message.back() == '\r' || message.back() == '\n'))
    message.pop_back();
  if (!system_message) return hex;
  return message + " (" + hex + ")";
}

std::string windows_store_failure_text(std::uint32_t code,
                                       const std::optional<std::u16string>& system_message) {
  return "can't save the key in Windows: " + credential_error_description(code, system_message);
}

}  // namespace corvane
