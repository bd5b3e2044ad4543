/*
 * Looks after the scene cache on disk: recognises scene files by their first bytes, renews an
 * entry's time and deletes old entries once the cache outgrows its bound. Last-write times are the
 * only record of use, so eviction depends on callers touching an entry whenever they reuse it.
 * File system errors are absorbed here: what cannot be read is skipped or counted as zero, and no
 * error reaches the caller.
 */
#include "worker/scenes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {
namespace fs = std::filesystem;

bool looks_like_blend(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::array<unsigned char, 7> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  // Seven bytes are required even for the compressed forms, whose signatures are shorter, so a
  // 4-byte file fails whatever it holds.
  if (in.gcount() != static_cast<std::streamsize>(head.size())) return false;
  static constexpr std::array<unsigned char, 7> kPlain = {'B', 'L', 'E', 'N', 'D', 'E', 'R'};
  if (head == kPlain) return true;
  if (head[0] == 0x28 && head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD)
    return true;                              // zstd
  return head[0] == 0x1F && head[1] == 0x8B;  // gzip
}

void touch_file(const fs::path& file) {
  // Opened for appending so that a missing file is not created and an existing
  // one keeps its bytes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // The first entry is the access time, which stays as it is; the second is the modification time,
  // set to now.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

std::uint64_t folder_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk, and the caller gets the sum reached so far.
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) {
      total += folder_size(it->path());
      continue;
    }
    if (entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

namespace {

struct Candidate {
  fs::path path;
  fs::file_time_type time;
  std::uint64_t size = 0;
};

std::vector<Candidate> cache_candidates(const fs::path& cache) {
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto& path = it->path();
    // Going by the extension leaves out ".part" downloads, which are neither counted nor deleted
    // by eviction.
    if (path.extension() == ".blend") {
      const auto time = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      const auto size = it->file_size(entry_ec);
      if (entry_ec) continue;
      candidates.push_back({path, time, size});
      continue;
    }
    // A folder without the marker is no candidate either, so a project still being unpacked is
    // left alone.
    const auto marker = path / ".complete";
    if (!fs::exists(marker, entry_ec)) continue;
    // The marker's time counts and not the folder's, because the marker is what a cache hit
    // touches.
    auto time = fs::last_write_time(marker, entry_ec);
    // An unreadable time becomes the start of 1970, which sorts the entry among the oldest and
    // makes it one of the first to go.
    if (entry_ec) time = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
    candidates.push_back({path, time, folder_size(path)});
  }
  return candidates;
}

}  // namespace

void evict_cache(const fs::path& cache, const fs::path& in_use, std::uint64_t bound) {
  auto candidates = cache_candidates(cache);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  std::uint64_t total = 0;
  for (const auto& candidate : candidates) {
    // Deleted entries stay in the total. With a bound of 20 and sizes 12, 6, 5 and 1 from newest
    // to oldest, the totals are 12, 18, 23 and 24, so the last two go although the 1 alone would
    // still fit.
    total += candidate.size;
    if (total <= bound || candidate.path == in_use) continue;
    std::error_code ec;
    fs::remove_all(candidate.path, ec);
  }
}

}  // namespace corvane
