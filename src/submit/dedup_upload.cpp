/*
 * Puts content on the pool by hash first and bytes second, so what the pool reports as present
 * isn't sent. A single file goes through upload_blob: offer, pre-signed PUT, done. A project goes
 * through upload_project_files, which lists, hashes, asks, sends the wanted contents and has the
 * pool assemble them under their relative paths. Both send through put_file, one file at a time,
 * with a counter that lives for the whole upload; its fraction of the total lands in the
 * submitter's state under state_mutex.
 */
#include "submit/dedup_upload.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/file_hash.hpp"
#include "foundation/json_text.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashThreads = 8;

Result<std::uint64_t> size_of(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) return fail(error.message());
  return static_cast<std::uint64_t>(size);
}

// A pre-signed PUT of one file, counted into the shared progress counter.
Status put_file(Submitter& submitter, const ApiClient& client, const nlohmann::json& upload,
                const fs::path& file, std::atomic<std::uint64_t>& counter, double total) {
  // The first callback adds bytes, the second publishes the fraction. The counter belongs to the
  // caller, so progress runs on from one project file to the next instead of restarting.
  auto sent = upload_presigned(
      client, upload, file, [&](std::uint64_t bytes) { count_sent_bytes(counter, bytes); },
      [&] { store_upload_progress(submitter, counter, total); });
  if (!sent) return fail("upload: " + format_api_error(sent.error()));
  return {};
}

const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// Joining the parts by hand gives "/" on every platform: /p/tex/a.png below /p becomes
// "tex/a.png".
std::string relative_name(const fs::path& file, const fs::path& root) {
  std::string name;
  for (const auto& part : file.lexically_relative(root)) {
    if (!name.empty()) name += '/';
    name += json_text::lossy_utf8(part.string());
  }
  return name;
}

// Hashes and sizes every file. Hashing is spread over a few threads (a project
// runs to gigabytes); the failure reported is that of the first file in list
// order, as if they had been hashed one after the other.
Status describe_files(std::vector<ProjectFile>& files) {
  // One slot per file: a thread writes just the entries at the index it claimed, so neither vector
  // needs a lock as long as neither is resized while the threads run.
  std::vector<std::string> failures(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one thread, and an index past the end stops
    // that thread.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      auto sha256 = file_sha256_hex(files[i].path);
      if (!sha256) {
        failures[i] = "can't read a collected file";
        continue;
      }
      files[i].sha256 = std::move(*sha256);
      auto size = size_of(files[i].path);
      if (!size) {
        failures[i] = size.error();
        continue;
      }
      files[i].size = *size;
    }
  };
  // This counts the calling thread too, hence the loop from 1. hardware_concurrency may return 0,
  // which is raised to 1. With 4 hardware threads and 3 files the result is 3: two extra threads
  // plus this one; an empty list gives 0 and starts none.
  const std::size_t helpers =
      std::min<std::size_t>({kHashThreads, std::max(1u, std::thread::hardware_concurrency()), files.size()});
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < helpers; ++t) {
    // A helper the system refuses leaves its share to the others and this
    // thread, which hashes whatever is left.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // Joining comes before the failures are read, and a std::thread destroyed while joinable would
  // terminate the program.
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures)
    if (!failure.empty()) return fail(failure);
  return {};
}

}  // namespace

void count_sent_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
  counter.fetch_add(bytes, std::memory_order_relaxed);
}

void store_upload_progress(Submitter& submitter, const std::atomic<std::uint64_t>& counter,
                           double total) {
  const double sent = static_cast<double>(counter.load(std::memory_order_relaxed));
  std::lock_guard lock(submitter.state_mutex);
  // total must not be 0; the callers here raise it to at least 1, so an empty file doesn't give 0
  // / 0.
  submitter.state.progress = sent / total;
}

std::string megabytes_text(std::uint64_t bytes) {
  return json_text::fixed_number(static_cast<double>(bytes) / 1'000'000.0, 1);
}

// to_send counts distinct contents, while files and already_there count files. With 4 files of 2
// distinct contents, none of them held, the text says "Uploading 2 files".
std::string project_upload_text(std::size_t files, std::size_t to_send, std::uint64_t bytes,
                                std::size_t already_there) {
  const std::string n = std::to_string(files);
  const std::string k = std::to_string(to_send);
  if (to_send == 0) return "The pool already has all " + n + " files: nothing to upload.";
  const std::string mb = megabytes_text(bytes);
  if (already_there == 0) return "Uploading " + k + " files (" + mb + " MB)…";
  return "Uploading " + k + " of " + n + " files (" + mb + " MB); the pool already has the other " +
         std::to_string(already_there) + ".";
}

// Returns either the offer itself, when the pool reports the content as present, or the answer to
// the done request, so a caller gets the pool's JSON from whichever step ended the upload.
Result<nlohmann::json> upload_blob(Submitter& submitter, const ApiClient& client,
                                   const fs::path& file, std::string_view kind) {
  auto size = size_of(file);
  if (!size) return fail(size.error());
  set_submit_status_text(submitter, "uploading", "Checking whether the pool already has this file…");
  auto sha256 = file_sha256_hex(file);
  if (!sha256) return fail("can't read the file");

  nlohmann::json body = {{"kind", kind}, {"sha256", *sha256}, {"size", *size}};
  auto offer = api_request(client, "POST", "/api/blobs/uploads", std::move(body),
                           kBlobUploadTimeoutSeconds);
  if (!offer) return fail(format_api_error(offer.error()));
  const nlohmann::json& answer = offer.value();
  const auto& exists = member_or_null(answer, "exists");
  // Only a JSON true skips the transfer; a missing or differently typed member leads on to the
  // PUT.
  if (exists.is_boolean() && exists.get<bool>()) return answer;

  set_submit_status(submitter, "uploading", "Uploading " + megabytes_text(*size) + " MB…");
  std::atomic<std::uint64_t> counter{0};
  const double total = static_cast<double>(std::max<std::uint64_t>(*size, 1));
  auto put = put_file(submitter, client, member_or_null(answer, "upload"), file, counter, total);
  if (!put) return fail(put.error());

  set_submit_status_text(submitter, "uploading", "The pool is checking the upload…");
  const auto& id = member_or_null(answer, "upload_id");
  // The id goes into the path as the pool spelled it.
  const std::string upload_id = id.is_string() ? id.get<std::string>() : "";
  auto done = api_request(client, "POST", "/api/blobs/uploads/" + upload_id + "/done", std::nullopt,
                          kBlobDoneTimeoutSeconds);
  if (!done) return fail(format_api_error(done.error()));
  return std::move(done.value());
}

Status list_project_files(const fs::path& folder, const fs::path& root,
                          std::vector<ProjectFile>& files) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail(error.message());
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
    if (error) break;  // an entry that cannot be read is left out
    entries.push_back(listing->path());
  }
  // The order of a directory listing is unspecified. Sorting fixes the list order, on which the
  // reported hash failure and the copy chosen for sending depend.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& entry : entries) {
    if (fs::is_directory(entry, error)) {
      auto inner = list_project_files(entry, root, files);
      if (!inner) return inner;
    } else {
      files.push_back(ProjectFile{relative_name(entry, root), entry, {}, 0});
    }
  }
  return {};
}

ProjectUpload upload_project_files(Submitter& submitter, const ApiClient& client,
                                   const fs::path& project) {
  auto failed = [](std::string text) {
    ProjectUpload result;
    result.error = std::move(text);
    return result;
  };
  set_submit_status_text(submitter, "uploading", "Checking which files the pool already has…");
  std::vector<ProjectFile> files;
  auto listed = list_project_files(project, project, files);
  if (!listed) return failed(listed.error());
  auto described = describe_files(files);
  if (!described) return failed(described.error());
  nlohmann::json offered = nlohmann::json::array();
  for (const auto& file : files) offered.push_back({{"sha256", file.sha256}, {"size", file.size}});

  auto asked = api_request(client, "POST", "/api/projects/files",
                           nlohmann::json{{"files", std::move(offered)}}, kProjectFilesTimeoutSeconds);
  if (!asked) {
    const auto status = asked.error().status();
    // These are taken to mean that the pool doesn't offer this route. No file has been sent yet,
    // so the caller can still go another way.
    if (status == 404 || status == 405) {
      ProjectUpload result;
      result.outcome = ProjectUpload::Outcome::not_supported;
      return result;
    }
    return failed(format_api_error(asked.error()));
  }
  const auto& uploads = member_or_null(asked.value(), "uploads");
  const nlohmann::json wanted = uploads.is_object() ? uploads : nlohmann::json::object();

  // Each wanted content is sent once, from its first file in list order.
  std::vector<const ProjectFile*> to_send;
  std::set<std::string> chosen;
  std::uint64_t send_bytes = 0;
  std::size_t already_there = 0;
  for (const auto& file : files) {
    if (!wanted.contains(file.sha256)) {
      ++already_there;
      continue;
    }
    // insert reports true only for the first file with a given hash. With hashes A, B, A and only
    // A wanted, the first file is sent, its size is counted once, and already_there is 1. The
    // pointers into files stay valid as the vector isn't changed from here on.
    if (chosen.insert(file.sha256).second) {
      to_send.push_back(&file);
      send_bytes += file.size;
    }
  }
  set_submit_status(submitter, "uploading",
                    project_upload_text(files.size(), to_send.size(), send_bytes, already_there));

  std::atomic<std::uint64_t> counter{0};
  const double total = static_cast<double>(std::max<std::uint64_t>(send_bytes, 1));
  for (const auto* file : to_send) {
    // wanted is const, so operator[] can't insert and needs an existing key; to_send holds only
    // files whose hash was found by contains.
    const auto& entry = wanted[file->sha256];
    auto put = put_file(submitter, client, member_or_null(entry, "upload"), file->path, counter, total);
    if (!put) return failed(put.error());
  }

  set_submit_status_text(submitter, "uploading", "The pool is putting the project together…");
  nlohmann::json listed_files = nlohmann::json::array();
  std::set<std::string> named;
  for (const auto& file : files) {
    nlohmann::json item = {{"path", file.name}, {"sha256", file.sha256}, {"size", file.size}};
    // Every file is listed with its path, but upload_id goes only on the first one of each wanted
    // content, the same file that was sent. Later copies carry just their sha256 and size.
    if (wanted.contains(file.sha256) && named.insert(file.sha256).second)
      item["upload_id"] = member_or_null(wanted[file.sha256], "upload_id");
    listed_files.push_back(std::move(item));
  }
  auto assembled = api_request(client, "POST", "/api/projects",
                               nlohmann::json{{"files", std::move(listed_files)}}, kProjectTimeoutSeconds);
  if (!assembled) return failed(format_api_error(assembled.error()));
  ProjectUpload result;
  result.outcome = ProjectUpload::Outcome::answered;
  result.answer = std::move(assembled.value());
  return result;
}

}  // namespace corvane
