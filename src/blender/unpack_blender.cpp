// Unpacking a Blender release archive (tar.xz on Linux) with libarchive. Every
// entry must stay inside the target folder: no absolute names, no ".." that
// climbs above the top, and nothing written through a link (each write looks
// at the folders on its way as they are at that moment). Where a link leads
// depends on entries that may come after it (a later entry can turn a part
// of its target into a link), so links are judged once everything is
// unpacked: each one, followed through every link on its way, must end
// inside the top. As nothing was written through a link, the tree then
// holds nothing else that could lead out.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// True when a link at `link` (relative to the top) with this target stays
// inside the top read as text. Whether it really stays inside is only known
// once every entry is unpacked (see links_stay_inside).
bool link_text_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::string folder = link.parent_path().string();
  return safe_relative_path(folder.empty() ? std::string(target)
                                           : folder + "/" + std::string(target))
      .has_value();
}

// The target of the link at `path`, or nothing when it cannot be read.
std::optional<std::string> read_link(const fs::path& path) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Follows `target` from the folder `at` (names below `top`, none of them a
// link) the way the kernel does: ".." leaves the real folder reached so far
// and every link met is replaced by its own target. On return `at` is where
// the target leads. False when that climbs above `top`, meets an absolute
// target or takes more links than the kernel follows. Names that do not
// exist count as plain folders: nothing is written into the tree later.
bool resolves_inside(const fs::path& top, std::vector<std::string>& at, std::string_view target,
                     int& links_followed) {
  constexpr int kMostLinks = 40;  // the kernel's own limit
  if (target.empty() || target.front() == '/') return false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string part(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = top;
    for (const auto& name : at) here /= name;
    here /= part;
    struct stat info;
    if (::lstat(here.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      at.push_back(part);
      continue;
    }
    if (++links_followed > kMostLinks) return false;
    const auto next = read_link(here);
    if (!next || !resolves_inside(top, at, *next, links_followed)) return false;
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
    if (link == nullptr || !link_text_stays_inside(*relative, link)) return fail(kUnsafe);
    ::unlink(destination.c_str());
    if (::symlink(link, destination.c_str()) != 0) return fail(disk_error(std::strerror(errno)));
    return {};
  }
  if (type == AE_IFREG) return copy_entry(reader, destination, archive_entry_perm(entry));
  return fail(kUnsafe);  // devices, pipes and sockets have no place in a release
}

}  // namespace

corvane::Status links_stay_inside(const fs::path& top) {
  std::error_code error;
  fs::recursive_directory_iterator it(top, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_symlink(ignored)) continue;
    const auto target = read_link(it->path());
    if (!target) return fail(kUnsafe);
    std::vector<std::string> at;
    for (const auto& part : it->path().parent_path().lexically_relative(top))
      if (!part.empty() && part != ".") at.push_back(part.string());
    int links_followed = 0;
    if (!resolves_inside(top, at, *target, links_followed)) return fail(kUnsafe);
  }
  if (error) return fail(error.message());
  return {};
}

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
    if (rc == ARCHIVE_EOF) return links_stay_inside(target);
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
    // A link to a folder would be installed as the link, not as that folder.
    std::error_code ignored;
    if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
    if (fs::exists(it->path() / kBlenderProgram, ignored)) return it->path();
  }
  return std::nullopt;
}

}  // namespace corvane::getblender
