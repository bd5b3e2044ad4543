#pragma once
// The scene and project cache: {sha}.blend files and {sha} project folders
// with a .complete marker, trimmed to the newest 20 GiB. The SHA-256 of a file
// is file_sha256_hex in foundation/file_hash.hpp.
#include <cstdint>
#include <filesystem>

namespace corvane {

inline constexpr std::uint64_t kCacheBound = 21474836480ull;  // 20 GiB

// Starts like a Blender scene: "BLENDER", a Zstandard frame or gzip, and at
// least 7 bytes long.
bool looks_like_blend(const std::filesystem::path& file);

// Sets an existing file's last-write time to now; creates nothing.
void touch_file(const std::filesystem::path& file);

// Bytes of all files below a folder; unreadable parts count 0.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Keeps the newest entries whose running total stays within the bound, and
// always the one in use; never fails.
void evict_cache(const std::filesystem::path& cache, const std::filesystem::path& in_use,
                 std::uint64_t bound = kCacheBound);

}  // namespace corvane
