#pragma once
// Uploading a rendered chunk, and the guard every result file must pass.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace corvane {

struct WorkContext;  // worker/work_context.hpp

// The canonical path of a plain file `name` inside `folder`, when the name is
// 1 to 100 bytes of ASCII letters, digits, ".", "_" and "-" not starting with
// ".", and the file lies inside the sandbox folder (sandbox_dir) without being
// a folder, and with no link anywhere on the way from the sandbox folder to
// it; nothing otherwise.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& folder,
                                               std::string_view name);

// Uploads the images meta.json lists and meta.json itself, completes the
// chunk and credits its tokens; every failure ends in "  Upload rejected: {}".
void upload_result(WorkContext& context, const nlohmann::json& chunk,
                   const std::filesystem::path& work_folder, double render_seconds);

}  // namespace corvane
