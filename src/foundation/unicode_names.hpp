#pragma once
// Turning outside text (a job name) into one safe file-name component.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// At most `max_code_points` code points of the UTF-8 text; every code point
// that is not a letter or number of any script (Unicode Alphabetic, or
// general category Nd, Nl, No), a space, "-", "_" or "." becomes "_"; spaces
// are trimmed at both ends and dots at the end. May return "" (the caller
// chooses the fallback). Invalid UTF-8 sequences count as one "_" each.
std::string clean_file_name(std::string_view text, std::size_t max_code_points);

}  // namespace corvane
