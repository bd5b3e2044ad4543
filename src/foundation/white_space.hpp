#pragma once
// Trimming what a user typed: the page's fields may carry any Unicode white
// space at their ends, not only ASCII blanks.
#include <string>
#include <string_view>

namespace corvane {

// `text` without the white space (ASCII and Unicode) at both ends.
std::string trim_white_space(std::string_view text);

}  // namespace corvane
