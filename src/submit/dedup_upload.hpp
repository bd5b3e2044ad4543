#pragma once
// Putting a scene on the pool without sending what it already holds: one
// blob, or a project file by file with each content sent once. Bodies stream
// from disk to the pre-signed addresses the pool hands out, and the
// submitter's progress follows the bytes read.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/result.hpp"
#include "shared/api_client.hpp"
#include "submit/submitter.hpp"

namespace corvane {

inline constexpr std::string_view kBlobKindBlend = "blend";
inline constexpr std::string_view kBlobKindZip = "zip";

inline constexpr std::uint64_t kBlobUploadTimeoutSeconds = 60;
inline constexpr std::uint64_t kBlobDoneTimeoutSeconds = 900;
inline constexpr std::uint64_t kProjectFilesTimeoutSeconds = 120;
inline constexpr std::uint64_t kProjectTimeoutSeconds = 1800;

struct ProjectFile {
  std::string name;  // relative to the project folder, parts joined by "/"
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

// The pool's answer to the upload, for create_job.
Result<nlohmann::json> upload_blob(Submitter& submitter, const ApiClient& client,
                                   const std::filesystem::path& file, std::string_view kind);

struct ProjectUpload {
  enum class Outcome { answered, failed, not_supported };
  Outcome outcome = Outcome::failed;
  nlohmann::json answer;  // answered
  std::string error;      // failed
};

// not_supported when the pool answers /api/projects/files with 404 or 405.
ProjectUpload upload_project_files(Submitter& submitter, const ApiClient& client,
                                   const std::filesystem::path& project);

// Appends every file below `folder`, depth first, each folder's entries sorted
// by the bytes of their names. Fails with the system's text.
Status list_project_files(const std::filesystem::path& folder, const std::filesystem::path& root,
                          std::vector<ProjectFile>& files);

void count_sent_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t bytes);
void store_upload_progress(Submitter& submitter, const std::atomic<std::uint64_t>& counter,
                           double total);

// What the project road says once it knows what to send: `files` in the
// project, `to_send` contents of `bytes` in all, `already_there` files the pool
// holds.
std::string project_upload_text(std::size_t files, std::size_t to_send, std::uint64_t bytes,
                                std::size_t already_there);

// Decimal megabytes with one decimal: 12345678 bytes give "12.3".
std::string megabytes_text(std::uint64_t bytes);

}  // namespace corvane
