#pragma once
// The Blender scripts the program carries, written out before each use.
#include <filesystem>

#include "foundation/result.hpp"

namespace corvane {

// Writes render_task.py, benchmark_task.py, gpu_setup.py, collect_task.py (in
// that order) and every other carried script into the folder, replacing any
// copy on disk. Errors: the system's text for the folder, "can't write {}: {}"
// for a file.
Status write_scripts(const std::filesystem::path& folder);

}  // namespace corvane
