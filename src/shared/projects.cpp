#include "shared/projects.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "shared/zip_directory.hpp"

namespace corvane {
namespace fs = std::filesystem;

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 400 || path.front() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
      case '\\':
        return false;
      default:
        break;
    }
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto component =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
// Each piece goes to the file in slices: on Linux, writes of a whole MiB make
// the page cache allocate large folios and run several times slower.
constexpr std::size_t kWriteSlice = 128 << 10;
// The archive is read in blocks small enough to stay in the CPU's caches.
constexpr std::size_t kReadBlock = 64 << 10;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error() { return std::strerror(errno); }

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd, data, std::min(size, kWriteSlice));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

class Unpacker {
 public:
  Unpacker(archive* reader, const StoredZipDirectory& directory, const fs::path& target,
           std::uint64_t cap)
      : reader_(reader), directory_(directory), target_(target), cap_(cap), buffer_(kCopyBuffer) {}

  Status entry(archive_entry* entry) {
    // libarchive's name may be converted (accents composed, back-slashes
    // made separators), and two entries would then meet under one name: the
    // name is the stored directory's bytes, found by where the entry's data
    // begins. An entry without a record there lies past damage that stopped
    // the directory's reading; one whose two stored copies of its name
    // differ has no one name to be written under.
    const bool symlink = (archive_entry_mode(entry) & 0xF000) == 0xA000;
    const StoredZipEntry* stored = stored_entry(symlink);
    if (!stored) return fail(missing_entry_text());
    const std::string name = zip_entry_name(stored->name);
    if (!stored->headers_agree) return fail("unsafe file in project: " + name);
    const bool slash = !name.empty() && name.back() == '/';
    const bool folder = slash || archive_entry_filetype(entry) == AE_IFDIR;
    const std::string checked = slash ? name.substr(0, name.size() - 1) : name;
    if (symlink || !is_safe_relative_path(checked)) return fail("unsafe file in project: " + name);

    const fs::path output = target_ / checked;
    std::error_code ec;
    if (folder) {
      fs::create_directories(output, ec);
      if (ec) return fail(ec.message());
      return {};
    }
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail(ec.message());
    FileDescriptor file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return fail(os_error());
    return copy_data(file.fd);
  }

 private:
  // libarchive stands where the entry's data begins, or somewhere after the
  // data for a link, whose target it reads with the header.
  const StoredZipEntry* stored_entry(bool symlink) const {
    const auto position = archive_filter_bytes(reader_, 0);
    if (position < 0) return nullptr;
    const auto at = static_cast<std::uint64_t>(position);
    return symlink ? link_at_or_before(directory_, at) : entry_at(directory_, at);
  }

  std::string missing_entry_text() const {
    if (!directory_.damage.empty()) return directory_.damage;
    return "damaged ZIP archive: no central directory record for the entry at byte " +
           std::to_string(archive_filter_bytes(reader_, 0));
  }

  Status copy_data(int fd) {
    while (true) {
      const auto got = archive_read_data(reader_, buffer_.data(), buffer_.size());
      if (got < 0)
        return fail(archive_error_string(reader_) ? archive_error_string(reader_) : "read error");
      if (got == 0) return {};
      total_ += static_cast<std::uint64_t>(got);
      if (total_ > cap_) return fail("project unpacks to more than allowed");
      if (auto written = write_all(fd, buffer_.data(), static_cast<std::size_t>(got)); !written)
        return written;
    }
  }

  archive* reader_;
  const StoredZipDirectory& directory_;
  fs::path target_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  std::vector<char> buffer_;
};

std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "not a ZIP archive";
}

}  // namespace

Status unpack_project(const fs::path& archive_path, const fs::path& target, std::uint64_t cap) {
  FileDescriptor file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_error());

  const StoredZipDirectory directory = read_zip_directory(file.fd);
  if (directory.entries.empty() && directory.damage.empty()) {
    // What an empty folder zips to; libarchive takes it for no archive at all.
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    return {};
  }

  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("can't start the ZIP reader");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), file.fd, kReadBlock) != ARCHIVE_OK)
    return fail(reader_error(reader.get()));

  // The first header is read before the target exists, so that a file that
  // is not a ZIP leaves nothing behind.
  archive_entry* entry = nullptr;
  int status = archive_read_next_header(reader.get(), &entry);
  if (status < ARCHIVE_WARN) return fail(reader_error(reader.get()));

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());

  Unpacker unpacker(reader.get(), directory, target, cap);
  while (status != ARCHIVE_EOF) {
    if (status < ARCHIVE_WARN) return fail(reader_error(reader.get()));
    if (auto done = unpacker.entry(entry); !done) return done;
    status = archive_read_next_header(reader.get(), &entry);
  }
  // The general reader found nothing wrong, but the directory could not be
  // read to its end: whatever lies past the damage is missing.
  if (!directory.damage.empty()) return fail(directory.damage);
  return {};
}

}  // namespace corvane
