#pragma once
// Running the real Blender from tests: scenes made by Blender itself, and
// small helpers to look at the images it writes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane::testing {

// Runs a program with its output in `log`; the exit code, or -1.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Python for make_scene: a scene that renders for minutes, so that it is
// still rendering whenever a test interrupts it. On one thread: several tests
// keep it rendering at once, and on every core it would starve the desktop
// tests that run beside them.
inline constexpr const char* kSlowScene =
    "scene.render.resolution_x = 320\nscene.render.resolution_y = 240\n"
    "scene.cycles.samples = 1000000\nscene.cycles.use_adaptive_sampling = False\n"
    "scene.render.threads_mode = 'FIXED'\nscene.render.threads = 1\n";

// Blender processes, other than this test program, whose command line
// mentions `text` (the sandbox's bwrap carries Blender's arguments too).
inline std::size_t blenders_mentioning(const std::string& text) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) ||
        std::to_string(getpid()) == name)
      continue;
    std::string line = read_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos && line.find("blender") != std::string::npos) ++count;
  }
  return count;
}

// Saves a scene made from Blender's factory scene: Cycles on the CPU, one
// sample, no denoising (Debian's build has no denoiser), 64 x 48 pixels,
// frames 1 to 10; then `python` runs with `scene` bound, before the save.
inline bool make_scene(const std::filesystem::path& file, const std::string& python) {
  const auto script = file.parent_path() / (file.stem().string() + "_make.py");
  write_file(script,
             "import bpy, os, sys\n"
             "out = sys.argv[sys.argv.index('--') + 1]\n"
             "scene = bpy.context.scene\n"
             "scene.render.engine = 'CYCLES'\n"
             "scene.cycles.device = 'CPU'\n"
             "scene.cycles.samples = 1\n"
             "scene.cycles.use_denoising = False\n"
             "scene.render.resolution_x = 64\n"
             "scene.render.resolution_y = 48\n"
             "scene.render.resolution_percentage = 100\n"
             "scene.frame_start = 1\n"
             "scene.frame_end = 10\n" +
                 python + "\nbpy.ops.wm.save_as_mainfile(filepath=out)\n");
  const int code = run_program(
      {"blender", "-b", "--factory-startup", "--python", script.string(), "--", file.string()},
      file.parent_path() / (file.stem().string() + "_make.log"));
  return code == 0 && std::filesystem::exists(file);
}

struct PngInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = -1;  // 6 is RGBA
};

// The size and colour type of a PNG file; nothing when it is not a PNG.
inline std::optional<PngInfo> png_info(const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return PngInfo{be32(16), be32(20), static_cast<unsigned char>(bytes[25])};
}

}  // namespace corvane::testing
