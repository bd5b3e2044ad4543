// The worker's own time per chunk, outside Blender and the pool's transfers:
// finding the scene in the cache, writing the scripts, making the work folder
// and the render order, checking and reading the result, clearing the work
// folder afterwards, and trimming a cache of a few hundred entries.
//   chunk_bench [chunks, default 200]
// Target: at most 100 ms per chunk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/settings.hpp"
#include "shared/scripts.hpp"
#include "worker/chunk.hpp"
#include "worker/scene_fetch.hpp"
#include "worker/scenes.hpp"
#include "worker/upload.hpp"
#include "worker/work_context.hpp"

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes 64 KiB blocks and cuts the last one to what is left, so the file has exactly size bytes:
// 1024 takes one short write, 50 MiB takes 800 full ones.
void write_bytes(const fs::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 16, 'x');
  for (std::size_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 200;
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/corvane-chunk-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path home = pattern;
  // Set before data_dir, sandbox_dir and cache_dir are first called, so that a home taken from the
  // environment is already the temporary one.
  setenv("CORVANE_DESKTOP_HOME", home.c_str(), 1);

  WorkContext context;
  context.shared = new_shared(default_settings());
  context.sandbox.scripts = data_dir() / "scripts";
  context.sandbox.work = sandbox_dir() / "work";
  fs::create_directories(cache_dir());
  const std::string sha(64, 'a');
  // The scene is filed under its hash, and sha is only a name of the right length, not the digest
  // of these bytes. The next statement opens the file with in and out together, which does not
  // truncate it: twelve bytes at the start are replaced and the size stays 50 MiB.
  write_bytes(cache_dir() / (sha + ".blend"), 50 << 20);
  { std::ofstream(cache_dir() / (sha + ".blend"), std::ios::in | std::ios::out) << "BLENDER-v304"; }
  // Together with the scene this makes 301 entries at the top of the cache, 300 of them folders
  // holding five small files and an empty .complete.
  for (int i = 0; i < 300; ++i) {
    const auto project = cache_dir() / ("project_" + std::to_string(i));
    fs::create_directories(project / "textures");
    for (int k = 0; k < 5; ++k)
      write_bytes(project / "textures" / (std::to_string(k) + ".png"), 1024);
    std::ofstream(project / ".complete");
  }
  // blend_sha equals the name of the cached file, so the lookup has a scene to find without a
  // download.
  const nlohmann::json chunk = {{"id", 9},          {"job_name", "Bench"}, {"kind", "frames"},
                                {"frame_start", 1}, {"frame_end", 10},     {"blend_sha", sha}};

  double seconds = 0;
  for (int i = 0; i < chunks; ++i) {
    const auto start = Clock::now();
    const auto scene = fetch_chunk_scene(context, chunk, sha);
    if (!scene || !write_scripts(context.sandbox.scripts)) return 1;
    const auto work = context.sandbox.work / "chunk_9";
    // A round starts from an empty folder; removing one that does not exist is no error, which
    // covers the first round.
    fs::remove_all(work);
    fs::create_directories(work);
    // The order and the label are built only for the time they take; nothing reads them
    // afterwards.
    const std::string order = render_order(chunk, work, true);
    const std::string label = chunk_label(chunk);
    // The clock is split here: writing 20 MiB of frames stands for the renderer's work and must
    // not count as the worker's.
    const auto pause = Clock::now();

    // What Blender leaves behind: ten 2 MiB frames and meta.json.
    nlohmann::json files = nlohmann::json::array();
    for (int f = 1; f <= 10; ++f) {
      // The remainder keeps the names equally long and still distinct: frame 10 becomes
      // frame_00000.png.
      const std::string name = "frame_0000" + std::to_string(f % 10) + ".png";
      write_bytes(work / name, 2 << 20);
      files.push_back(name);
    }
    // The unnamed stream closes at the end of this statement, so meta.json is complete on disk
    // before the timed part reads it.
    std::ofstream(work / "meta.json") << nlohmann::json{{"files", files}}.dump();
    const auto resume = Clock::now();

    std::ifstream meta_in(*safe_join(work, "meta.json"));
    const auto meta = nlohmann::json::parse(meta_in);
    for (const auto& name : meta["files"])
      if (!safe_join(work, name.get<std::string>())) return 1;
    fs::remove_all(work);
    evict_cache(cache_dir(), *scene);
    const auto end = Clock::now();
    // Adds the two timed spans only: 3 ms before the pause and 5 ms after it add 0.008 s.
    seconds += std::chrono::duration<double>(pause - start + (end - resume)).count();
    (void)order;
    (void)label;
  }
  // This is a mean, so 1.5 s over 200 chunks prints 7.50 ms. Missing the target does not change
  // the exit code.
  std::printf("worker's own time per chunk: %.2f ms over %d chunks (target <= 100 ms)\n",
              seconds * 1000.0 / chunks, chunks);
  fs::remove_all(home);
  return 0;
}
