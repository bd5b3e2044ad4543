#pragma once
// Files of a job: the newest rendered image as a data: address, and the
// finished output saved into a folder the user chose, overwriting nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"

namespace corvane {

// A preview is shown only within these sizes (the upper one bounds memory).
inline constexpr std::size_t kPreviewMinBytes = 8;
inline constexpr std::size_t kPreviewMaxBytes = 67'108'863;

// "data:image/png;base64,..." for the job's newest image; nullopt when the
// pool has none yet (404) or the bytes are not a usable PNG.
Result<std::optional<std::string>> job_preview_task(std::int64_t id);

// The data address for preview bytes, or nullopt when they are not a PNG of
// an acceptable size.
std::optional<std::string> preview_data_url(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

struct SavedOutput {
  std::filesystem::path saved;
  bool deleted = false;  // the pool deleted its copy after this download
};

// Downloads a finished job's output into `folder`: a PNG for a tiled still,
// else an archive unpacked into a new folder.
Result<SavedOutput> job_download_task(std::int64_t id, const std::filesystem::path& folder);

// "job{id}_{cleaned name}": the name (a JSON string, else "render") cleaned
// so that it is a single harmless file name.
std::string job_output_base_name(std::int64_t id, const nlohmann::json& name);

// The first of "{stem}{ext}", "{stem} (2){ext}", "{stem} (3){ext}", ... in
// `folder` at which nothing exists. Tested, not reserved.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& extension);

}  // namespace corvane
