/*
 * Fetches a job's preview and its finished output from the pool. Each task builds a client from
 * the settings, downloads into a .part file and only then makes the result: a data address held in
 * memory, or a file or folder under an unused name in the user's folder. A saved output is then
 * reported to the pool, whose answer fills the deleted flag.
 */
#include "submit/job_files.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sodium.h>

#include "foundation/settings.hpp"
#include "foundation/unicode_names.hpp"
#include "shared/api_client.hpp"
#include "shared/projects.hpp"
#include "submit/jobs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kJobRequestSeconds = 20;
constexpr std::uint64_t kDownloadedReportSeconds = 60;
constexpr std::size_t kNameCodePoints = 60;
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The whole file, or "" when it cannot be read or is too large to be a
// preview anyway (so a hostile size never reaches memory).
std::string read_preview_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kPreviewMaxBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // sodium_init may be called repeatedly: it returns 1 when already done, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return {};
  // The length macro includes the NUL that sodium_bin2base64 writes: 3 bytes need 5 characters,
  // cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> preview_data_url(std::string_view bytes) {
  // The lower bound equals the signature's 8 bytes, so the loop below can't read past the end.
  if (bytes.size() < kPreviewMinBytes || bytes.size() > kPreviewMaxBytes) return std::nullopt;
  // The cast matters where char is signed: 0x89 would otherwise compare as a negative number.
  for (std::size_t i = 0; i < kPngSignature.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != kPngSignature[i]) return std::nullopt;
  return "data:image/png;base64," + base64_encode(bytes);
}

Result<std::optional<std::string>> job_preview_task(std::int64_t id) {
  auto login = client_from_settings();
  if (!login) return fail(login.error());
  std::error_code ignored;
  fs::create_directories(data_dir(), ignored);
  const fs::path part = data_dir() / ("preview-" + std::to_string(id) + ".part");
  auto downloaded = api_download(login->client, job_path(id) + "/preview", part);
  // The file is read and removed before the download's result is looked at, so no return below has
  // to clean up.
  const std::string bytes = read_preview_file(part);
  remove_quietly(part);
  if (!downloaded) {
    // No image yet is a success without a value, so a caller can tell it from a failed request.
    if (downloaded.error().status() == 404) return std::optional<std::string>();
    return fail(format_api_error(downloaded.error()));
  }
  return preview_data_url(bytes);
}

std::string job_output_base_name(std::int64_t id, const nlohmann::json& name) {
  std::string cleaned = clean_file_name(name.is_string() ? name.get_ref<const std::string&>() : "render",
                                        kNameCodePoints);
  if (cleaned.empty()) cleaned = "render";
  return "job" + std::to_string(id) + "_" + cleaned;
}

fs::path unique_file_path(const fs::path& folder, const std::string& stem, const std::string& extension) {
  fs::path candidate = folder / (stem + extension);
  for (std::uint64_t number = 2;; ++number) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as taken. An error ends the
    // search too, as a folder that can't be queried would otherwise keep the count running.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found || ec) return candidate;
    candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
  }
}

Result<SavedOutput> job_download_task(std::int64_t id, const fs::path& folder) {
  auto login = client_from_settings();
  if (!login) return fail(login.error());
  auto job = api_request(login->client, "GET", job_path(id), std::nullopt, kJobRequestSeconds);
  if (!job) return fail(format_api_error(job.error()));
  const nlohmann::json& record = job.value();
  const auto field = [&](const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : nlohmann::json();
  };
  if (field("status") != "done") return fail("The job isn't finished yet.");

  const std::string base = job_output_base_name(id, field("name"));
  // The partial file sits in the target folder, so the rename of a tiled still stays within one
  // file system.
  const fs::path part = folder / (base + ".part");
  auto downloaded = api_download(login->client, job_path(id) + "/output", part);
  if (!downloaded) {
    remove_quietly(part);
    return fail("download: " + format_api_error(downloaded.error()));
  }

  fs::path target;
  if (field("mode") == "tiles") {
    target = unique_file_path(folder, base, ".png");
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) return fail(ec.message());
  } else {
    target = unique_file_path(folder, base, "");
    Status unpacked = unpack_project(part, target, kJobDownloadCap);
    remove_quietly(part);
    if (!unpacked) {
      std::error_code ignored;
      // Nothing existed at target when the name was chosen, so this clears what a failed unpack
      // left there.
      fs::remove_all(target, ignored);
      return fail(unpacked.error());
    }
  }

  // The output is saved; only the report to the pool remains, which never
  // turns the download into a failure except when the user logged out.
  auto again = client_from_settings();
  if (!again) return fail(again.error());
  auto report = api_request(again->client, "POST", job_path(id) + "/downloaded", nlohmann::json::object(),
                            kDownloadedReportSeconds);
  // contains comes before at, which throws on a missing key. A failed report just leaves deleted
  // false.
  const bool deleted = report && report.value().is_object() && report.value().contains("deleted") &&
                       report.value().at("deleted") == true;
  return SavedOutput{target, deleted};
}

}  // namespace corvane
