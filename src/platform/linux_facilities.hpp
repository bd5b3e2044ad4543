#pragma once
// The Linux implementations of the opener and autostart facilities.
#include <filesystem>
#include <memory>

#include "platform/autostart.hpp"
#include "platform/opener.hpp"

namespace corvane {

// Opens addresses with GIO's default handler; shows items through the file
// manager's D-Bus interface, or opens their folder where there is none.
std::shared_ptr<Opener> make_gio_opener();

// The XDG autostart entry io.corvane.desktop.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), starting
// `program_path` (made absolute) with --hidden.
std::shared_ptr<Autostart> make_xdg_autostart(const std::filesystem::path& program_path);

// Where that entry lives for the current environment.
std::filesystem::path xdg_autostart_file();

}  // namespace corvane
