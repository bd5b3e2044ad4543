#pragma once
// Getting a chunk's scene into the cache: a verified {sha}.blend, or a
// project unpacked into {sha}/ with its .complete marker.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/result.hpp"

namespace corvane {

struct WorkContext;

// The scene file to render; the error is the text the pool is told.
Result<std::filesystem::path> fetch_chunk_scene(WorkContext& context, const nlohmann::json& chunk,
                                                const std::string& sha);

}  // namespace corvane
