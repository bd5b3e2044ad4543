// Helper of bench/unpack.sh: makes a large project archive, unpacks it the way
// the worker does, and measures commands the same way for both contenders.
//   unpack_bench make <zip> <MiB>          a ZIP of textures, scenes and caches
//   unpack_bench unpack <zip> <folder>     unpack_project with the worker's cap
//   unpack_bench measure <command...>      runs it; prints "seconds peak_rss_kib"
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shared/projects.hpp"

using namespace corvane;

namespace {

// Roughly what a project holds: already-compressed images (random bytes),
// and scene or cache data that deflates well.
int make(const char* zip_path, unsigned long mib) {
  std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(),
                                                              archive_write_free);
  archive_write_set_format_zip(zip.get());
  archive_write_set_format_option(zip.get(), "zip", "compression-level", "1");
  if (archive_write_open_filename(zip.get(), zip_path) != ARCHIVE_OK) {
    std::fprintf(stderr, "%s\n", archive_error_string(zip.get()));
    return 1;
  }
  std::mt19937_64 random(42);
  const std::size_t file_size = 32u << 20;
  const unsigned long files = (mib << 20) / file_size;
  std::vector<char> data(file_size);
  for (unsigned long i = 0; i < files; ++i) {
    const bool image = i % 4 != 3;
    for (std::size_t k = 0; k < data.size(); k += 8) {
      const auto word = image ? random() : (k / 4096) * 0x0101010101010101ull;
      std::memcpy(&data[k], &word, 8);
    }
    const std::string name =
        image ? "textures/set_" + std::to_string(i / 16) + "/tex_" + std::to_string(i) + ".png"
              : "cache/sim_" + std::to_string(i) + ".bphys";
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_mode(entry.get(), AE_IFREG | 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(zip.get(), entry.get());
    archive_write_data(zip.get(), data.data(), data.size());
  }
  archive_write_close(zip.get());
  return 0;
}

int unpack(const char* zip, const char* folder) {
  const auto done = unpack_project(zip, folder, kWorkerProjectCap);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

int measure(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode == "unpack" && argc == 4) return unpack(argv[2], argv[3]);
  if (mode == "measure" && argc > 2) return measure(argv + 2);
  std::fprintf(
      stderr,
      "usage: unpack_bench make <zip> <MiB> | unpack <zip> <folder> | measure <command...>\n");
  return 2;
}
