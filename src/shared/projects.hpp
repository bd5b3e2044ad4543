#pragma once
// Project archives (ZIP): the safe-path rule and unpacking under a size cap.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/result.hpp"

namespace corvane {

inline constexpr std::uint64_t kWorkerProjectCap = 21474836480ull;  // 20 GiB
inline constexpr std::uint64_t kJobDownloadCap = 68719476736ull;    // 64 GiB

// A "/"-separated relative path of 1 to 400 bytes with no empty, "." or ".."
// component, no component ending in a blank or ".", no control character and
// none of < > : " | ? * and the back-slash.
bool is_safe_relative_path(std::string_view path);

// Unpacks every entry of the ZIP archive into the target folder under the
// name's stored bytes, refusing unsafe names, symbolic links and entries
// whose two stored names differ ("unsafe file in project: {}") and stopping
// once the uncompressed total passes the cap ("project unpacks to more than
// allowed"). Damage fails with the ZIP reader's text, or with one of the
// directory's own ("damaged ZIP archive: ..."). Files written before a
// failure stay; the caller removes them.
Status unpack_project(const std::filesystem::path& archive, const std::filesystem::path& target,
                      std::uint64_t cap);

}  // namespace corvane
