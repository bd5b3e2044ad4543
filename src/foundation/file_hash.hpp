#pragma once
// SHA-256 of a file, streamed so that files of many gigabytes hash in a fixed
// amount of memory.
#include <filesystem>
#include <string>

#include "foundation/result.hpp"

namespace corvane {

// 64 lower-case hex digits, or why the file could not be opened or read.
// Callers word their own failure; the message is only for logs.
Result<std::string> file_sha256_hex(const std::filesystem::path& file);

}  // namespace corvane
