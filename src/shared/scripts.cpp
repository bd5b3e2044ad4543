/*
 * Writes the scripts embedded in the program into a folder, in a fixed order, and stops at the
 * first one that fails.
 */
#include "shared/scripts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/embedded.hpp"

namespace corvane {
namespace {

// The worker's and the submitter's scripts come first, in this order; any
// other carried script (the self-test's) follows.
constexpr std::array<std::string_view, 4> kScriptOrder = {"render_task.py", "benchmark_task.py",
                                                          "gpu_setup.py", "collect_task.py"};

// Takes the names of kScriptOrder that are really carried, then adds the carried ones not yet
// listed, so no name comes twice and an absent one is skipped without an error.
std::vector<std::string_view> scripts_in_order() {
  std::vector<std::string_view> names;
  const auto carried = embedded::embedded_scripts_names();
  for (auto name : kScriptOrder)
    if (std::find(carried.begin(), carried.end(), name) != carried.end()) names.push_back(name);
  for (auto name : carried)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("can't write " + path.string() + ": " + std::strerror(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what the stream still holds, so the test after it also catches a write that
  // fails this late, as on a full disk.
  out.close();
  if (!out) return fail("can't write " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Status write_scripts(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  for (auto name : scripts_in_order()) {
    const auto text = embedded::embedded_scripts(name);
    if (!text) continue;
    // Scripts written before a failure stay in the folder.
    if (auto written = write_whole_file(folder / std::string(name), *text); !written)
      return written;
  }
  return {};
}

}  // namespace corvane
