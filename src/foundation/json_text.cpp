/*
 * Writes JSON values and doubles as text with fixed bytes, reads JSON back under a nesting cap,
 * and checks, repairs, encodes and cuts UTF-8. compact() runs a recursive writer that sends
 * strings and keys through quote() and finite doubles through number(). number() and
 * plain_number() both start from the same shortest digits and differ in how they lay them out. The
 * UTF-8 readers share one table of lead bytes, so validation and repair agree on what is
 * well-formed. No state is kept between calls.
 */
#include "foundation/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace corvane::json_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit: value = 0.d1d2d3... * 10^(exponent + 1).
struct Decimal {
  // Without the point: 812.0 is held as "812" with exponent 2.
  std::string digits;
  int exponent = 0;  // of the first digit, as in d1.d2d3e{exponent}
};

// The magnitude must be finite and above zero, since a minus sign would end up among the digits
// and "inf" has no exponent to split off. Without a precision argument to_chars gives the shortest
// round-trip form, which fits the buffer with room to spare, so the error code is not looked at.
Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = text.find('e');
  Decimal decimal;
  for (char c : text.substr(0, e))
    if (c != '.') decimal.digits.push_back(c);
  // The exponent text looks like "+02" or "-07"; atoi takes the sign and the leading zeros, and
  // the std::string supplies the terminator it needs.
  decimal.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return decimal;
}

// Plain notation of the digits; `keep_point_zero` adds ".0" to whole numbers.
std::string plain_digits(const Decimal& decimal, bool keep_point_zero) {
  const int point = decimal.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(decimal.digits.size());
  std::string out;
  // 0.00025 has digits "25" and exponent -4, so point is -3 and three zeros go between "0." and
  // the digits.
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += decimal.digits;
  } else if (point >= count) {
    // 1500 has digits "15" and point 4, so two zeros fill up the whole part.
    out = decimal.digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    if (keep_point_zero) out += ".0";
  } else {
    // 12.5 has digits "125" and point 2, which splits them into "12" and "5".
    out = decimal.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += decimal.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Gives 1.5e-7 from digits "15" and exponent -7; a single digit gets no point, as in 1e+16.
std::string exponent_digits(const Decimal& decimal) {
  std::string out(1, decimal.digits[0]);
  if (decimal.digits.size() > 1) {
    out += '.';
    out += decimal.digits.substr(1);
  }
  out += decimal.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(decimal.exponent));
  return out;
}

// Appends to one shared buffer and calls itself once per nesting level. Values from parse() are
// bounded by kMaxNesting; a value built in code has no such check here.
void write_compact(const nlohmann::json& value, std::string& out) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that integers above the int64 range, such as
    // 18446744073709551615, keep their value.
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case value_t::number_float: {
      const double number_value = value.get<double>();
      // JSON has no form for NaN or infinity, and number() can't take them, so they become null.
      out += std::isfinite(number_value) ? number(number_value) : "null";
      return;
    }
    case value_t::string:
      out += quote(value.get_ref<const std::string&>());
      return;
    case value_t::binary:
      out += "null";
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(element, out);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      // nlohmann's object is a std::map<std::string, ...>: iteration is already
      // in byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += quote(key);
        out += ':';
        write_compact(element, out);
      }
      out += '}';
      return;
    }
  }
}

// The bytes of a UTF-8 sequence its first byte begins, and the range its
// second byte must lie in (the rest lie in 0x80..0xBF); length 0 for a byte
// that begins none.
struct SequenceRule {
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

// Continuation bytes, 0xC0 and 0xC1 (overlong forms only) and 0xF5 upwards (beyond U+10FFFF) fall
// through to length 0. The test for 0xED must stay ahead of the 0xE1..0xEF range, which would
// otherwise let surrogates in.
SequenceRule sequence_rule(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no UTF-16 surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// How many bytes from the start of `text` fit the sequence its first byte
// begins: the whole sequence when it is well-formed, else its maximal prefix.
std::size_t fitting_bytes(std::string_view text, const SequenceRule& rule) {
  // Starts at 1 because the caller's rule has already accepted the first byte. For E2 82 41 the
  // second byte fits and the third doesn't, so the result is 2 of the 3 bytes needed.
  std::size_t i = 1;
  for (; i < rule.length && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned char low = i == 1 ? rule.low : 0x80;
    const unsigned char high = i == 1 ? rule.high : 0xBF;
    if (byte < low || byte > high) break;
  }
  return i;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t valid_sequence_length(std::string_view text) {
  // Reads the first byte unchecked, so the text must not be empty; the loops that call this test
  // for that first.
  const SequenceRule rule = sequence_rule(static_cast<unsigned char>(text[0]));
  if (rule.length == 0 || fitting_bytes(text, rule) < rule.length) return 0;
  return rule.length;
}

// Length of the maximal prefix of an ill-formed sequence, which one U+FFFD
// replaces (the "maximal subpart" practice).
std::size_t invalid_prefix_length(std::string_view text) {
  const SequenceRule rule = sequence_rule(static_cast<unsigned char>(text[0]));
  // At least 1 in both cases, which is what keeps the loop in lossy_utf8() moving forward.
  return rule.length == 0 ? 1 : fitting_bytes(text, rule);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string number(double value) {
  const std::string sign = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  // Zero has no first significant digit to scale by, so it is written directly; signbit has
  // already kept the minus of -0.0.
  if (magnitude == 0.0) return sign + "0.0";
  const Decimal decimal = shortest_decimal(magnitude);
  if (magnitude >= 1e-5 && magnitude < 1e16) return sign + plain_digits(decimal, true);
  return sign + exponent_digits(decimal);
}

// There is no switch to exponent notation, so the text can be long: 1e300 comes out as 301 digits.
std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isinf(value)) return sign + "inf";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return sign + "0";
  return sign + plain_digits(shortest_decimal(magnitude), false);
}

std::string fixed_number(double value, int decimals) {
  char text[400];  // the largest double has 309 digits before the point
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // Reached when so many decimals are asked for that the text overflows the buffer; the shortest
  // plain form stands in for it.
  if (written.ec != std::errc()) return plain_number(value);
  return std::string(text, written.ptr);
}

std::string compact(const nlohmann::json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::optional<nlohmann::json> parse(std::string_view text) {
  // Measure the nesting first; brackets inside strings do not count.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote doesn't end the string and expose
      // the brackets after it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 128th level passes and the 129th is refused before the library sees the text.
      if (++depth > kMaxNesting) return std::nullopt;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into nullopt.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // Only a starting size: one bad byte turns into the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text);
    if (length > 0) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    } else {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(invalid_prefix_length(text));
    }
  }
  return out;
}

// The code isn't checked, so surrogates and values above 0x10FFFF must be kept out by the caller.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string cut_short(std::string_view text, std::size_t max_chars) {
  // Repairing first means each character is one lead byte plus its continuation bytes, so the loop
  // below counts code points and the cut can't fall inside one.
  const std::string valid = lossy_utf8(text);
  std::size_t end = 0;
  for (std::size_t count = 0; end < valid.size() && count < max_chars; ++count) {
    ++end;
    while (end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) ++end;
  }
  if (end == valid.size()) return valid;
  // The ellipsis comes on top of max_chars; with a limit of 0, non-empty text becomes just "…".
  return valid.substr(0, end) + "…";
}

}  // namespace corvane::json_text
