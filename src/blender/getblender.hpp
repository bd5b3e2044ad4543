#pragma once
// Fetching the newest Blender release for this platform from the Blender
// release site, checking its SHA-256 and unpacking it into the data folder's
// "blender" folder under the version's name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blender/getblender_status.hpp"
#include "foundation/result.hpp"

namespace corvane::getblender {

using Progress = std::function<void(const std::string&)>;

inline constexpr const char* kDefaultReleaseIndex = "https://download.blender.org/release/";

// The release index address: CORVANE_BLENDER_RELEASES when it is set to an
// https address ending in "/release/", else kDefaultReleaseIndex.
std::string release_index_url();

// "-linux-x64.tar.xz": the end of the file name of this platform's archive.
extern const char* const kArchiveSuffix;

// Downloads and installs the newest release; the path of its Blender program.
Result<std::filesystem::path> download_newest_blender(const Progress& progress);
Result<std::filesystem::path> download_newest_blender(const Progress& progress,
                                                      const std::string& index_url);

// The body of a GET as text (UTF-8, at most 10 MiB).
Result<std::string> fetch_text(const std::string& address);

// The href="..." targets of a page that start with `prefix` and end with
// `suffix`, in page order, duplicates kept.
std::vector<std::string> list_links(std::string_view html, std::string_view prefix,
                                    std::string_view suffix);

// The newest release folder link ("Blender4.2/") of the index page: two
// version numbers exactly, later links winning ties.
std::optional<std::string> newest_release_link(std::string_view index_page);
// The newest archive of a release folder page, later links winning ties.
std::optional<std::string> newest_archive_link(std::string_view folder_page);
// "blender-4.2.1-linux-x64.tar.xz" gives "4.2.1".
std::string archive_version(std::string_view file_name);
// The checksum listed for `file_name` in a checksum file.
std::optional<std::string> expected_checksum(std::string_view checksum_file,
                                             std::string_view file_name);

// Installs a downloaded archive as the blender folder's `version`: unpacks it
// into "unpacking-{version}" and renames the first folder holding a Blender
// program to the version's name. The installed Blender program.
Result<std::filesystem::path> install_blender_archive(const std::filesystem::path& archive,
                                                      const std::string& version);

// Unpacks the archive into `target` with safe entry paths only; every link it
// leaves leads inside `target`.
corvane::Status unzip_blender(const std::filesystem::path& archive,
                              const std::filesystem::path& target);

// Fails with "unsafe file name in the Blender download" unless every link
// below `top`, followed through the links on its way, leads inside `top`.
corvane::Status links_stay_inside(const std::filesystem::path& top);

// The first folder of `folder`, in listing order, that holds a Blender
// program (links to folders do not count).
std::optional<std::filesystem::path> find_unpacked_blender(const std::filesystem::path& folder);

}  // namespace corvane::getblender
