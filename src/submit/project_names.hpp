#pragma once
// Whether the workers can use the names a collected project's files reach the
// pool under. Names that are not UTF-8 go out with U+FFFD (file by file and
// in the ZIP alike), so the check looks at those names, not at the bytes on
// disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "submit/dedup_upload.hpp"

namespace corvane {

// The text that asks the user to rename: for the scene `main` when workers
// refuse its name, else for the first file in list order whose name as sent
// they refuse (naming the folder on its way when that is what they refuse),
// or for two files sent under one name. Nothing when all can go.
// `files` is the listing of list_project_files on `project`.
std::optional<std::string> unusable_project_name(const std::filesystem::path& project,
                                                 const std::vector<ProjectFile>& files,
                                                 const std::string& main);

// The bytes as text for a message, each byte that is not part of a UTF-8
// character written as \xNN, so that names differing only there stay apart.
std::string shown_name(std::string_view bytes);

}  // namespace corvane
