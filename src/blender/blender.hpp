#pragma once
// Which Blender this PC uses, and what version a given Blender program is.
// Nothing is cached: every call looks at the file system again, so a Blender
// that was just downloaded or removed is seen on the next call.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

// The program's file name inside a Blender folder.
inline constexpr const char* kBlenderProgram = "blender";

// How long the version probe waits for a program that never ends (for example
// a wrongly chosen program that opens a window and waits) before it gives up.
inline constexpr std::uint32_t kProbeTimeLimitSeconds = 30;

// The version numbers of a name: every run of ASCII digits that fits into 32
// bits, in order ("blender-4.2.1-linux-x64" gives 4, 2, 1, 64).
std::vector<std::uint32_t> parse_version(std::string_view text);

// True when version a sorts before version b in newest-first order: at the
// first difference the larger number wins; a longer list beats its prefix.
bool newer_version(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The data folder's "blender" folder, where own downloads live; not created.
std::filesystem::path blender_dir();

// The Blender programs of the own downloads, newest first.
std::vector<std::filesystem::path> list_downloaded_blenders();

// The Blender to use. A non-empty `chosen` (the `blender` setting) is returned
// when something exists there and nothing else is tried; otherwise: BLENDER,
// own downloads, `blender` on PATH, /usr/bin, /usr/local/bin, /opt/blender*
// (newest first) and the Steam install in the home folder. A relative path is
// taken from the folder the program started in; the result is absolute.
std::optional<std::filesystem::path> find_blender(const std::string& chosen);

// Runs `exe -b --factory-startup -v` outside the sandbox and returns the
// version text ("Blender 4.2.1 LTS"). Fails with "can't run {}: {}" or
// "{} doesn't look like Blender".
Result<std::string> probe_blender_version(const std::filesystem::path& exe);
// The same with another limit than kProbeTimeLimitSeconds.
Result<std::string> probe_blender_version(const std::filesystem::path& exe,
                                          std::chrono::milliseconds limit);

// The version text in the output of `blender -v`, or nothing.
std::optional<std::string> version_line(std::string_view output);

// True when the path lies inside a system folder that the sandbox already sees
// read-only (/usr), so it needs no grant of its own. Compared component by
// component; repeated separators do not count.
bool is_under_program_files(const std::filesystem::path& path);

}  // namespace corvane
