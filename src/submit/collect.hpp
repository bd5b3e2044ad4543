#pragma once
// Collecting a scene with the user's own Blender: the run of collect_task.py
// and the strict reading of its answer line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

inline constexpr std::string_view kCollectedMarker = "CORVANE_COLLECTED";

// A Blender that never ends must not hold the one submission slot until the
// program ends; collecting a large production scene can take many minutes.
inline constexpr std::chrono::minutes kCollectTimeLimit{120};

// What collect_task.py reports after its marker.
struct Collected {
  std::string main;
  std::vector<std::string> copied;
  std::uint32_t packed = 0;
  std::vector<std::string> missing;
};

// The JSON text after the marker: an object with the four members once each
// (others ignored), or an array of the four values in field order, nested no
// deeper than json_text::kMaxNesting. Fails with a description of the fault,
// valid UTF-8 and short whatever the text held.
Result<Collected> parse_collected(std::string_view json_text);

// The answer in Blender's standard output (bytes as printed): the first marker
// line, read as Collected. Fails with the texts the user sees:
// "Blender couldn't prepare the scene:\n{}" (the output's last 1500
// characters) or "unexpected answer from collect_task.py: {}".
Result<Collected> read_collected(std::string_view standard_output);

struct CollectionRun {
  std::filesystem::path blender;
  std::filesystem::path scene;
  std::filesystem::path script;  // collect_task.py
  std::filesystem::path out_dir;
  std::chrono::milliseconds time_limit = kCollectTimeLimit;
};

// The command line after the program: -b --disable-autoexec, the scene,
// --python, the script, --, the out folder.
std::vector<std::string> collection_arguments(const CollectionRun& run);

// Runs Blender outside the sandbox (it is the user's own scene) and reads its
// answer. "can't run Blender: {}" when it cannot be started; a clear text
// when the time limit passes.
Result<Collected> run_collection(const CollectionRun& run);

}  // namespace corvane
