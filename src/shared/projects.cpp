#include "shared/projects.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/json_text.hpp"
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

// libarchive converts UTF-8-flagged names to the locale's charset; under the
// C locale that fails for every name beyond ASCII. Its names only show in the
// refusal of an entry that the stored directory lacks, and a UTF-8 locale for
// this thread keeps those readable.
class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale()
      : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_) previous_ = uselocale(locale_);
  }
  ~ThreadUtf8Locale() {
    if (!locale_) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// Code page 437, the ZIP format's default for names without the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string entry_name(std::string_view stored) {
  if (json_text::is_valid_utf8(stored)) return std::string(stored);
  std::string name;
  for (unsigned char c : stored) json_text::append_utf8(name, c < 0x80 ? c : kCp437High[c - 0x80]);
  return name;
}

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
  Unpacker(archive* reader, const std::optional<StoredZipDirectory>& directory,
           const fs::path& target, std::uint64_t cap)
      : reader_(reader), directory_(directory), target_(target), cap_(cap), buffer_(kCopyBuffer) {}

  Status entry(archive_entry* entry) {
    // libarchive's name may be converted (accents composed, back-slashes
    // made separators), and two entries would then meet under one name: the
    // name is the stored directory's bytes, found by where the entry's data
    // begins. Without them, or where the archive's two copies of the name
    // differ, the entry has no one name to be written under.
    const StoredZipEntry* stored = stored_entry();
    if (!stored) {
      const char* converted = archive_entry_pathname(entry);
      return fail("unsafe file in project: " + entry_name(converted ? converted : ""));
    }
    const std::string name = entry_name(stored->name);
    if (!stored->headers_agree) return fail("unsafe file in project: " + name);
    const bool slash = !name.empty() && name.back() == '/';
    const bool folder = slash || archive_entry_filetype(entry) == AE_IFDIR;
    const std::string checked = slash ? name.substr(0, name.size() - 1) : name;
    const bool symlink = (archive_entry_mode(entry) & 0xF000) == 0xA000;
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
  const StoredZipEntry* stored_entry() const {
    if (!directory_) return nullptr;
    const auto data_at = archive_filter_bytes(reader_, 0);
    if (data_at < 0) return nullptr;
    const auto found = directory_->find(static_cast<std::uint64_t>(data_at));
    return found == directory_->end() ? nullptr : &found->second;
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
  const std::optional<StoredZipDirectory>& directory_;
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

  const auto directory = read_zip_directory(file.fd);
  if (directory && directory->empty()) {
    // What an empty folder zips to; libarchive takes it for no archive at all.
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    return {};
  }

  ThreadUtf8Locale utf8_names;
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
  return {};
}

}  // namespace corvane
