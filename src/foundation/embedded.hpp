#pragma once
// Files carried inside the program, generated at build time from scripts/,
// ui/ (brotli-compressed) and icons/.
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::embedded {

std::optional<std::string_view> embedded_scripts(std::string_view file_name);
std::vector<std::string_view> embedded_scripts_names();
std::optional<std::string_view> embedded_ui(std::string_view file_name);  // brotli bytes
std::vector<std::string_view> embedded_ui_names();
std::optional<std::string_view> embedded_icons(std::string_view file_name);
std::vector<std::string_view> embedded_icons_names();

}  // namespace corvane::embedded
