#pragma once
// Windows command lines and environment blocks, kept portable for the Windows
// sandbox layer. Texts are UTF-8.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// One argument as it must appear on a Windows command line so that the
// standard splitting gives it back unchanged.
std::string quote_argument(std::string_view argument);

// The program and its arguments, each quoted, joined by single blanks.
std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& arguments);

// A copy sorted by the upper-case form of each name (full Unicode upper-casing,
// compared as UTF-8 bytes); equal keys keep their order.
std::vector<std::pair<std::string, std::string>> sorted_environment(
    const std::vector<std::pair<std::string, std::string>>& environment);

// The environment block: "name=value" NUL for each sorted pair, then one NUL.
std::u16string environment_block(
    const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace corvane
