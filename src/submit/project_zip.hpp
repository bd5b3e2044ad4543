#pragma once
// One ZIP archive of a collected project, for pools that take no project
// uploads. The names and modes written here are what the worker's unpacker
// accepts; two runs over the same files give the same bytes.
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

// Appends the path of every file below the folder (links followed), in the
// order of the listing. Fails with the system's text.
Status collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Whether a file of this name is stored rather than deflated: media and
// archives that deflate cannot shrink (the extension compared in lower case).
bool is_stored_in_zip(const std::filesystem::path& file);

// Writes every file below `source` into `archive` (replaced when it exists),
// sorted component by component, named by its "/"-separated relative path,
// dated 1980-01-01 00:00:00 and marked as a regular file with mode 0644; no
// extra fields and no sizes after the data, so the bytes depend on the files
// alone (not on the time zone or the user).
Status zip_project(const std::filesystem::path& source, const std::filesystem::path& archive);

}  // namespace corvane
