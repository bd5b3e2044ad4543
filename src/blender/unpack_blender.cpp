// Unpacking a Blender release archive (tar.xz on Linux) with libarchive. Every
// entry must stay inside the target folder: no absolute names, no ".." that
// climbs above the top, no links that point outside, and nothing written
// through a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "blender/blender.hpp"
#include "blender/getblender.hpp"

namespace corvane::getblender {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafe = "unsafe file name in the Blender download";
constexpr std::size_t kCopySize = 8192;

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string disk_error(const std::string& reason) { return "can't unpack (disk full?): " + reason; }

// The entry's name as a relative path inside the top, or nothing when it
// leaves the top. `.` parts are ignored; an empty result is the top itself.
std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  fs::path path;
  for (const auto part : parts) path /= std::string(part);
  return path;
}

// True when a link at `link` (relative to the top) with this target resolves
// inside the top: read as text it must stay inside, and it must not pass
// through another link, whose own target would change where it leads.
bool link_stays_inside(const fs::path& top, const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::string joined = link.parent_path().string() + "/" + std::string(target);
  if (!safe_relative_path(joined)) return false;
  std::vector<fs::path> walked{top};
  for (const auto& part : fs::path(joined)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      walked.pop_back();
      continue;
    }
    walked.push_back(walked.back() / part);
    struct stat info;
    if (::lstat(walked.back().c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
  }
  return true;
}

// True when no folder between the top and `relative` is a link, so that
// writing there cannot land outside the top.
bool no_link_on_the_way(const fs::path& top, const fs::path& relative) {
  fs::path at = top;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    struct stat info;
    if (::lstat(at.c_str(), &info) != 0) return true;  // not made yet
    if (S_ISLNK(info.st_mode)) return false;
  }
  return true;
}

corvane::Status make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(error.message());
  return {};
}

corvane::Status copy_entry(archive* reader, const fs::path& file, mode_t mode) {
  // Only the permission bits that a program needs: executables stay
  // executable, nothing becomes set-user-id.
  const mode_t permissions = (mode & 0111) ? 0755 : 0644;
  ::unlink(file.c_str());
  const int fd =
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) return fail(disk_error(std::strerror(errno)));
  struct CloseFile {
    int fd;
    ~CloseFile() { ::close(fd); }
  } close_file{fd};
  char buffer[kCopySize];
  while (true) {
    const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    if (n == 0) break;
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0) {
      const char* reason = archive_error_string(reader);
      return fail(disk_error(reason ? reason : "read error"));
    }
    for (la_ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(fd, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(disk_error(std::strerror(errno)));
      written += w;
    }
  }
  return {};
}

corvane::Status unpack_entry(archive* reader, archive_entry* entry, const fs::path& target) {
  const char* raw = archive_entry_pathname_utf8(entry);
  if (raw == nullptr) raw = archive_entry_pathname(entry);
  if (raw == nullptr) return fail(kUnsafe);
  const std::string_view name = raw;
  const auto relative = safe_relative_path(name);
  if (!relative || !no_link_on_the_way(target, *relative)) return fail(kUnsafe);
  const fs::path destination = target / *relative;
  const auto type = archive_entry_filetype(entry);

  if (type == AE_IFDIR || name.ends_with('/')) return make_folder(destination);
  if (relative->empty()) return fail(kUnsafe);
  if (auto parent = make_folder(destination.parent_path()); !parent) return parent;

  if (const char* hard = archive_entry_hardlink(entry)) {
    const auto source = safe_relative_path(hard);
    if (!source || source->empty() || !no_link_on_the_way(target, *source)) return fail(kUnsafe);
    struct stat info;
    if (::lstat((target / *source).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return fail(kUnsafe);
    ::unlink(destination.c_str());
    if (::link((target / *source).c_str(), destination.c_str()) != 0)
      return fail(disk_error(std::strerror(errno)));
    return {};
  }
  if (type == AE_IFLNK) {
    const char* link = archive_entry_symlink_utf8(entry);
    if (link == nullptr) link = archive_entry_symlink(entry);
    if (link == nullptr || !link_stays_inside(target, *relative, link)) return fail(kUnsafe);
    ::unlink(destination.c_str());
    if (::symlink(link, destination.c_str()) != 0) return fail(disk_error(std::strerror(errno)));
    return {};
  }
  if (type == AE_IFREG) return copy_entry(reader, destination, archive_entry_perm(entry));
  return fail(kUnsafe);  // devices, pipes and sockets have no place in a release
}

}  // namespace

corvane::Status unzip_blender(const fs::path& archive_path, const fs::path& target) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  if (!reader) return fail("can't read the archive");
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    const char* reason = archive_error_string(reader.get());
    return fail(reason ? reason : std::strerror(errno));
  }
  if (auto made = make_folder(target); !made) return made;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc == ARCHIVE_RETRY) continue;
    if (rc < ARCHIVE_WARN) {
      const char* reason = archive_error_string(reader.get());
      return fail(reason ? reason : "damaged archive");
    }
    if (auto unpacked = unpack_entry(reader.get(), entry, target); !unpacked) return unpacked;
  }
}

std::optional<fs::path> find_unpacked_blender(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (fs::exists(it->path() / kBlenderProgram, ignored)) return it->path();
  }
  return std::nullopt;
}

}  // namespace corvane::getblender
