#include "submit/project_zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/json_text.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// Entries must stay below this size: the archive carries no ZIP64 records.
constexpr std::uint64_t kLargestEntry = 0xFFFFFFFFull;
constexpr std::size_t kCopyBuffer = 1 << 20;

struct ArchiveDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string writer_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "the ZIP writer failed";
}

std::string system_text(int error) { return std::generic_category().message(error); }

// The writer turns a time into a DOS date and time in local time; this is the
// moment that reads as 1980-01-01 00:00:00 here.
std::time_t dos_epoch() {
  std::tm start{};
  start.tm_year = 80;
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  return std::mktime(&start);
}

std::string entry_name(const fs::path& file, const fs::path& source) {
  std::string name = json_text::lossy_utf8(file.lexically_relative(source).generic_string());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Status set_option(archive* handle, const char* key, const char* value) {
  if (archive_write_set_format_option(handle, "zip", key, value) < ARCHIVE_WARN)
    return fail(writer_error(handle));
  return {};
}

Status add_file(archive* handle, const fs::path& file, const std::string& name, std::time_t when,
                std::vector<char>& buffer) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  if (error) return fail(error.message());

  const int chosen = is_stored_in_zip(file) ? archive_write_zip_set_compression_store(handle)
                                            : archive_write_zip_set_compression_deflate(handle);
  if (chosen != ARCHIVE_OK) return fail(writer_error(handle));
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_update_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), when, 0);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(std::min(size, kLargestEntry)));
  if (archive_write_header(handle, entry.get()) < ARCHIVE_WARN) return fail(writer_error(handle));

  FdCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.fd < 0) return fail(system_text(errno));
  if (size >= kLargestEntry) return fail("Large file option has not been set");
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(input.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    if (copied >= kLargestEntry) return fail("Large file option has not been set");
    if (archive_write_data(handle, buffer.data(), static_cast<std::size_t>(got)) < 0)
      return fail(writer_error(handle));
  }
  if (archive_write_finish_entry(handle) < ARCHIVE_WARN) return fail(writer_error(handle));
  return {};
}

}  // namespace

Status collect_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail(error.message());
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(error.message());
    const fs::path path = entries->path();
    const bool is_folder = fs::is_directory(path, error);
    if (error) return fail(error.message());
    if (is_folder) {
      auto inner = collect_files(path, files);
      if (!inner) return inner;
    } else {
      files.push_back(path);
    }
  }
  if (error) return fail(error.message());
  return {};
}

bool is_stored_in_zip(const fs::path& file) {
  static constexpr std::array<std::string_view, 12> kStored = {
      "mp4", "mov", "mkv", "avi", "webm", "png", "jpg", "jpeg", "exr", "zip", "gz", "zst"};
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kStored.begin(), kStored.end(), extension) != kStored.end();
}

Status zip_project(const fs::path& source, const fs::path& archive_path) {
  std::vector<fs::path> files;
  auto listed = collect_files(source, files);
  if (!listed) return listed;
  // path's own ordering compares component by component, each by its bytes.
  std::sort(files.begin(), files.end());

  FdCloser output{::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (output.fd < 0) return fail(system_text(errno));

  std::unique_ptr<archive, ArchiveDeleter> handle(archive_write_new());
  if (archive_write_set_format_zip(handle.get()) != ARCHIVE_OK) return fail(writer_error(handle.get()));
  // Never ZIP64: the unpacker and other readers get plain 32-bit records.
  if (auto no_zip64 = set_option(handle.get(), "zip64", nullptr); !no_zip64) return no_zip64;
  if (auto level = set_option(handle.get(), "compression-level", "6"); !level) return level;
  if (auto charset = set_option(handle.get(), "hdrcharset", "UTF-8"); !charset) return charset;
  // One write per entry block keeps the output unpadded.
  archive_write_set_bytes_in_last_block(handle.get(), 1);
  if (archive_write_open_fd(handle.get(), output.fd) != ARCHIVE_OK)
    return fail(writer_error(handle.get()));

  const std::time_t when = dos_epoch();
  std::vector<char> buffer(kCopyBuffer);
  for (const auto& file : files) {
    auto added = add_file(handle.get(), file, entry_name(file, source), when, buffer);
    if (!added) return added;
  }
  if (archive_write_close(handle.get()) != ARCHIVE_OK) return fail(writer_error(handle.get()));
  return {};
}

}  // namespace corvane
