/*
 * Turns a chunk's digest into a scene file on disk, downloading it when the cache has no entry for
 * it. A single scene and a zipped project take separate paths, but both download under a temporary
 * name, check the digest and only then give the entry its final form. That final form, a renamed
 * file or a marker, is what a later call looks for, so an interrupted fetch is not taken for a
 * finished one. A hit renews the entry's time and a new entry triggers eviction, which together
 * keep recently used scenes.
 */
#include "worker/scene_fetch.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "foundation/file_hash.hpp"
#include "foundation/settings.hpp"
#include "shared/api_client.hpp"
#include "shared/projects.hpp"
#include "worker/scenes.hpp"
#include "worker/work_context.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

Status make_cache_folder(const fs::path& cache) {
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail(ec.message());
  return {};
}

// A file that cannot be hashed counts as a mismatch, so callers need just one failure path.
bool has_digest(const fs::path& file, const std::string& sha) {
  const auto digest = file_sha256_hex(file);
  return digest.ok() && digest.value() == sha;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Result<fs::path> fetch_blend(WorkContext& context, const std::string& sha) {
  const fs::path cache = cache_dir();
  if (auto made = make_cache_folder(cache); !made) return fail(made.error());
  const fs::path scene = cache / (sha + ".blend");
  std::error_code unreadable;
  if (fs::exists(scene, unreadable) && looks_like_blend(scene)) {
    // evict_cache ranks entries by last-write time, so a hit has to renew it or a scene in regular
    // use would age out.
    touch_file(scene);
    return scene;
  }
  // The part file sits in the same folder as the final one, so the rename below stays within one
  // directory and the .blend name appears only after both checks.
  const fs::path part = cache / (sha + ".part");
  if (auto got = api_download(context.client, "/api/blobs/" + sha, part); !got)
    return fail("download: " + format_api_error(got.error()));
  if (!has_digest(part, sha)) {
    remove_quietly(part);
    return fail("downloaded scene failed checksum");
  }
  if (!looks_like_blend(part)) {
    remove_quietly(part);
    return fail("downloaded file is not a .blend");
  }
  std::error_code ec;
  fs::rename(part, scene, ec);
  if (ec) return fail(ec.message());
  evict_cache(cache, scene);
  return scene;
}

Result<fs::path> fetch_project(WorkContext& context, const nlohmann::json& chunk,
                               const std::string& sha) {
  const auto main_it = chunk.find("blob_main");
  // A missing or non-string name becomes an empty string and goes through the same check as a name
  // that was sent.
  const std::string main =
      main_it != chunk.end() && main_it->is_string() ? main_it->get<std::string>() : "";
  // The scene must lie at the top of the project, so "shot.blend" may pass while
  // "scenes/shot.blend" is refused. The name is joined to the folder below, so this check has to
  // come first.
  if (!is_safe_relative_path(main) || main.find('/') != std::string::npos)
    return fail("the server sent a bad project file name");
  const fs::path cache = cache_dir();
  if (auto made = make_cache_folder(cache); !made) return fail(made.error());

  const fs::path folder = cache / sha;
  const fs::path marker = folder / ".complete";
  std::error_code unreadable;
  if (fs::exists(marker, unreadable)) {
    touch_file(marker);
    return folder / main;
  }
  // A folder without its marker is left from an unfinished unpack. It goes first so that its files
  // do not mix with the new ones.
  remove_quietly(folder);

  const fs::path archive = cache / (sha + ".zip.part");
  if (auto got = api_download(context.client, "/api/blobs/" + sha, archive); !got)
    return fail("download: " + format_api_error(got.error()));
  // Unpacking starts only when the digest matches. Both failures end up in the same Status, so the
  // archive is deleted either way and one branch below clears the folder.
  Status unpacked = has_digest(archive, sha)
                        ? unpack_project(archive, folder, context.timings.project_cap)
                        : Status(fail("downloaded project failed checksum"));
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (!unpacked) {
    remove_quietly(folder);
    return fail(unpacked.error());
  }

  // The name is the pool's: one the file system refuses (a part longer than
  // it allows) is as missing as one the archive lacks.
  const fs::path scene = folder / main;
  if (!fs::exists(scene, unreadable)) {
    remove_quietly(folder);
    return fail("the project has no " + main);
  }
  // The marker comes last, after the scene is known to exist, because its presence alone makes
  // later calls skip the download and these checks.
  std::ofstream created(marker, std::ios::binary | std::ios::trunc);
  if (!created) return fail(std::strerror(errno));
  created.close();
  // Eviction compares whole cache entries, so it is given the project folder and not the scene
  // inside it.
  evict_cache(cache, folder);
  return scene;
}

}  // namespace

Result<fs::path> fetch_chunk_scene(WorkContext& context, const nlohmann::json& chunk,
                                   const std::string& sha) {
  const auto kind = chunk.find("blob_kind");
  // A missing, non-string or unknown kind is handled as a single .blend.
  if (kind != chunk.end() && kind->is_string() && kind->get<std::string>() == "zip")
    return fetch_project(context, chunk, sha);
  return fetch_blend(context, sha);
}

}  // namespace corvane
