/*
 * Sends a finished chunk's files to the pool and books the credited tokens. The list of files
 * comes from a meta.json written inside the sandbox, so each name and path has to pass safe_join
 * before a file is opened or sent. The order is fixed: check the whole list, ask the pool for
 * upload targets, send the files, then complete the chunk. The first failure stops the sequence
 * and travels up as text to upload_result, which logs it; the counters change and the work folder
 * is deleted only after success.
 */
#include "worker/upload.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "shared/api_client.hpp"
#include "worker/chunk.hpp"
#include "worker/work_context.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// With no slash allowed and no leading dot, a name is a single path component and can be neither
// "." nor "..". It therefore cannot lead out of the folder it is joined to.
bool is_plain_result_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Compares whole path components and not characters, so "/a/bc" does not count as lying within
// "/a/b". Both paths should be canonical, since neither links nor ".." are resolved here.
bool lies_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// Blender may write anything inside the sandbox, links too, so each part of
// the path below the sandbox folder is read as it is (not followed) before
// anything is resolved. Links above it are where the user keeps the data
// folder, and theirs. False as well when a part is missing or the path does
// not lie below the sandbox folder as written.
bool has_no_link_below(const fs::path& sandbox, const fs::path& path) {
  // The first loop uses up the sandbox's own parts. For the sandbox /d/s and the path /d/s/w/a.png
  // it leaves part at "w", and the second loop then examines /d/s/w and /d/s/w/a.png.
  auto part = path.begin();
  for (const auto& own : sandbox) {
    if (own.empty()) continue;  // a trailing separator
    if (part == path.end() || *part != own) return false;
    ++part;
  }
  fs::path walked = sandbox;
  for (; part != path.end(); ++part) {
    if (part->empty()) continue;
    walked /= *part;
    std::error_code ec;
    const auto status = fs::symlink_status(walked, ec);
    if (ec || fs::is_symlink(status)) return false;
  }
  return true;
}

Result<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::strerror(errno));
  // Checked before parsing, so badly encoded text gets its own message and not the one for invalid
  // JSON.
  if (!json_text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

struct Upload {
  std::string name;
  fs::path path;
};

// The files to send, meta.json last; the error names the first bad one.
Result<std::vector<Upload>> upload_list(const fs::path& work_folder, const fs::path& meta_path) {
  auto text = read_text(meta_path);
  if (!text) return fail(text.error());
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before any
  // other use.
  const json meta = json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (meta.is_discarded()) return fail("meta.json is not valid JSON");
  if (!meta.is_object() || !meta.contains("files") || !meta["files"].is_array())
    return fail("meta.json lists no files");

  std::vector<std::string> names;
  // Entries that are not strings are skipped without an error; a string that names no acceptable
  // file fails the whole list below.
  for (const auto& file : meta["files"])
    if (file.is_string()) names.push_back(file.get<std::string>());
  names.push_back("meta.json");

  std::vector<Upload> uploads;
  for (auto& name : names) {
    // Every file is resolved before the first request, so a missing image is reported before the
    // pool is asked for anything.
    auto path = safe_join(work_folder, name);
    if (!path) return fail("Blender didn't write " + name);
    // The canonical path is kept, so the upload reads the file that was checked and not the name
    // as joined. The name is moved from here and must not be used afterwards in this turn.
    uploads.push_back({std::move(name), std::move(*path)});
  }
  return uploads;
}

// Sends the files and completes the chunk; the tokens the pool credited.
Result<double> send_result(WorkContext& context, const json& chunk, const fs::path& work_folder,
                           double render_seconds) {
  // This runs before upload_list because meta.json itself comes from the sandbox and must pass the
  // same guard before it is read.
  const auto meta_path = safe_join(work_folder, "meta.json");
  if (!meta_path) return fail("meta.json is missing");
  auto uploads = upload_list(work_folder, *meta_path);
  if (!uploads) return fail(uploads.error());

  const std::string base = "/api/chunks/" + std::to_string(chunk_id(chunk));
  json names = json::array();
  for (const auto& upload : uploads.value()) names.push_back(upload.name);
  auto targets = api_request(context.client, "POST", base + "/uploads",
                             json{{"files", names}, {"node_id", context.node_id}}, 60);
  if (!targets) return fail(format_api_error(targets.error()));

  for (const auto& upload : uploads.value()) {
    const json& answer = targets.value();
    // Targets are looked up by file name. A name the answer lacks, or an answer that is no object,
    // passes a JSON null on to upload_presigned.
    const json target =
        answer.is_object() && answer.contains(upload.name) ? answer[upload.name] : json();
    auto sent = upload_presigned(
        context.client, target, upload.path, [](std::uint64_t) {}, [] {});
    if (!sent) return fail("upload of " + upload.name + ": " + format_api_error(sent.error()));
  }

  // JSON has no form for infinity or NaN, so such a time is sent as null.
  const json seconds = std::isfinite(render_seconds) ? json(render_seconds) : json(nullptr);
  // Reached only when every upload has succeeded, so the pool is not told that a chunk is complete
  // while one of its files failed.
  auto completed =
      api_request(context.client, "POST", base + "/complete",
                  json{{"node_id", context.node_id}, {"render_seconds", seconds}}, 300);
  if (!completed) return fail(format_api_error(completed.error()));
  const json& answer = completed.value();
  // The completion has already been accepted here, so an answer without a numeric token count
  // means zero credit and not a failure.
  if (answer.is_object() && answer.contains("tokens") && answer["tokens"].is_number())
    return answer["tokens"].get<double>();
  return 0.0;
}

}  // namespace

std::optional<fs::path> safe_join(const fs::path& folder, std::string_view name) {
  if (!is_plain_result_name(name)) return std::nullopt;
  std::error_code ec;
  // Two forms of the sandbox path are needed. This one is as written, because the link check has
  // to see the parts unresolved; root below has its links resolved and is compared with the
  // resolved candidate. If the data folder is itself reached through a link, the two differ and
  // the file still passes.
  const fs::path sandbox = fs::absolute(sandbox_dir(), ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(sandbox, ec);
  if (ec) return std::nullopt;
  const fs::path joined = fs::absolute(folder / std::string(name), ec).lexically_normal();
  // This must come before canonical, which would follow a link and hide that there was one.
  if (ec || !has_no_link_below(sandbox, joined)) return std::nullopt;
  const fs::path candidate = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  const auto status = fs::symlink_status(candidate, ec);
  // Folders, sockets, pipes and devices are refused here; just a regular file goes on.
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  if (!lies_within(candidate, root)) return std::nullopt;
  return candidate;
}

void upload_result(WorkContext& context, const json& chunk, const fs::path& work_folder,
                   double render_seconds) {
  Shared& shared = *context.shared;
  set_status(shared, "uploading", "Uploading the result");
  // An early return leaves the work folder in place, since it is removed at the end of the success
  // path.
  auto tokens = send_result(context, chunk, work_folder, render_seconds);
  if (!tokens) {
    append_log(shared, "  Upload rejected: " + tokens.error());
    return;
  }
  {
    // Both counters change under one lock, so a reader holding the same mutex does not see the
    // chunk counted without its tokens.
    std::lock_guard lock(shared.status_mutex);
    shared.status.chunks_done += 1;
    shared.status.tokens += tokens.value();
  }
  // A probe chunk gets its own log line, without render time or tokens, though its tokens were
  // added above like those of other chunks.
  const bool probe = chunk.is_object() && chunk.contains("kind") && chunk["kind"] == "probe";
  append_log(shared, probe ? std::string("  Read the scene's frame range and resolution.")
                           : "  Done in " + one_decimal(render_seconds) + " s (+" +
                                 json_text::plain_number(tokens.value()) +
                                 " tokens if not your own job)");
  std::error_code ignored;
  fs::remove_all(work_folder, ignored);
}

}  // namespace corvane
