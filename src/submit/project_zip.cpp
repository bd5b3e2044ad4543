/*
 * Packs a folder into one ZIP, written front to back. zip_project lists and sorts the files;
 * add_file then writes for each a local header with zero CRC and sizes, lets copy_data stream the
 * data while counting into the Entry, and goes back to fill the header in. The entries are kept,
 * since the central directory at the end repeats them with their offsets. An Entry needs its name,
 * method and offset before add_file, and its counts are right only after it.
 */
#include "submit/project_zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "foundation/json_text.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// The archive is written here rather than by a general ZIP library: those add
// extended time stamps (local time, so the bytes change with the time zone),
// owner fields and sizes after the data, while the entries must carry exactly
// the fields below so that the same files always give the same bytes.

// Sizes and offsets must stay below this: the archive carries no ZIP64 records.
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;
constexpr std::uint64_t kMostEntries = 0xFFFF;
constexpr const char* kLargeFile = "Large file option has not been set";
constexpr const char* kLargeArchive = "Archives > 4GB require Zip64 extensions";
constexpr const char* kTooManyFiles =
    "the project has more than 65535 files, which a ZIP without Zip64 cannot hold";
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr int kDeflateLevel = 6;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralRecordSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint16_t kMadeByUnix = 3 << 8 | 20;
constexpr std::uint16_t kDosTime = 0x0000;  // 00:00:00
// Year since 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4: 0 << 9 | 1 << 5 | 1
// = 0x21.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
// Where a local header holds the CRC and the two sizes, filled in once the
// data is written.
constexpr std::uint64_t kLocalSizesAt = 14;

// Owns a descriptor and closes it on each way out; -1 means none. A copy would close the same
// descriptor twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// `ready` is set only after deflateInit2 succeeds, so that deflateEnd runs just for a stream that
// was started.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

std::string system_text(int error) { return std::generic_category().message(error); }

// Low byte first, as ZIP wants whatever the machine's own order: 0x0314 goes out as 14 03.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// What the central directory repeats of an entry.
struct Entry {
  std::string name;
  std::uint16_t method = kMethodDeflated;
  std::uint32_t crc = 0;
  // Counted in 64 bits so that reaching the 4 GiB limit is seen before the value is cut to 32
  // bits.
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;

  std::uint16_t flags() const {
    // A plain ASCII name reads the same in UTF-8 and needs no flag; one such as `é.png` sets bit
    // 11, or readers may take it for an older code page.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : kUtf8NameFlag;
  }
  std::uint16_t version_needed() const { return method == kMethodStored ? 10 : 20; }
};

// The CRC and the sizes as both headers write them.
std::string sizes_of(const Entry& entry) {
  std::string out;
  put32(out, entry.crc);
  put32(out, static_cast<std::uint32_t>(entry.compressed));
  put32(out, static_cast<std::uint32_t>(entry.size));
  return out;
}

// The fields both headers hold, in the same order, from the version needed
// to the name's length.
std::string fields_of(const Entry& entry) {
  std::string out;
  // These five 16-bit fields follow the 4-byte signature in a local header, so the CRC starts at 4
  // + 5 * 2 = 14, which is kLocalSizesAt. A field added before the sizes has to move that constant
  // too.
  put16(out, entry.version_needed());
  put16(out, entry.flags());
  put16(out, entry.method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  out += sizes_of(entry);
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  return out;
}

std::string local_header(const Entry& entry) {
  std::string out;
  put32(out, kLocalHeaderSignature);
  out += fields_of(entry);
  put16(out, 0);  // no extra fields
  out += entry.name;
  return out;
}

std::string central_record(const Entry& entry) {
  std::string out;
  put32(out, kCentralRecordSignature);
  put16(out, kMadeByUnix);
  out += fields_of(entry);
  put16(out, 0);  // extra fields
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kRegularFile0644);
  put32(out, static_cast<std::uint32_t>(entry.offset));
  out += entry.name;
  return out;
}

std::string end_record(std::uint64_t entries, std::uint64_t directory_size, std::uint64_t directory_at) {
  std::string out;
  put32(out, kEndRecordSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // the directory's disk
  put16(out, static_cast<std::uint16_t>(entries));
  put16(out, static_cast<std::uint16_t>(entries));
  put32(out, static_cast<std::uint32_t>(directory_size));
  put32(out, static_cast<std::uint32_t>(directory_at));
  put16(out, 0);  // no comment
  return out;
}

// The archive file, written front to back; the one step back fills in a
// local header's sizes.
class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : file_{fd} {}
  bool is_open() const { return file_.fd >= 0; }
  std::uint64_t position() const { return position_; }

  // ::write may take less than it was given, so this goes on from where it stopped. position_
  // grows only by what was really written, as later offsets come from it.
  Status write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t put = ::write(file_.fd, data, size);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(system_text(errno));
      }
      data += put;
      size -= static_cast<std::size_t>(put);
      position_ += static_cast<std::uint64_t>(put);
    }
    return {};
  }
  Status write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }

  // pwrite leaves the descriptor's own offset alone, so the next write still lands at the end and
  // position_ stays right.
  Status write_at(std::uint64_t offset, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(file_.fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(system_text(errno));
      }
      done += static_cast<std::size_t>(put);
    }
    return {};
  }

  // Closing here, not in the destructor, lets an error the system reports only at close reach the
  // caller. The stored descriptor is cleared first so that the destructor does not close it a
  // second time, even after a failure.
  Status close() {
    const int fd = file_.fd;
    file_.fd = -1;
    if (::close(fd) != 0) return fail(system_text(errno));
    return {};
  }

 private:
  FdCloser file_;
  std::uint64_t position_ = 0;
};

std::string entry_name(const fs::path& file, const fs::path& source) {
  std::string name = json_text::lossy_utf8(file.lexically_relative(source).generic_string());
  // A backslash can be part of a Linux file name: `tex\wood.png` goes in as `tex/wood.png`.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Streams the file's data into the archive, stored or deflated, counting the
// CRC and both sizes into the entry.
Status copy_data(int input, ArchiveFile& out, Entry& entry, std::vector<char>& buffer,
                 std::vector<char>& packed) {
  Deflater deflater;
  if (entry.method == kMethodDeflated) {
    // Negative window bits give raw deflate data, without the zlib header and trailer, which a ZIP
    // entry must not have.
    if (deflateInit2(&deflater.stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("the ZIP writer failed: can't start the compressor");
    deflater.ready = true;
  }
  // Compresses what the stream holds, writing every piece that comes out.
  auto drain = [&](int flush) -> Status {
    z_stream& stream = deflater.stream;
    // A full output buffer means deflate may still hold more, so it is called again; room left
    // over means all input was taken. Z_BUF_ERROR is let through, since it only says that nothing
    // was left after a piece that filled the buffer exactly.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(packed.data());
      stream.avail_out = static_cast<uInt>(packed.size());
      const int state = deflate(&stream, flush);
      if (state == Z_STREAM_ERROR) return fail("the ZIP writer failed: the compressor stopped");
      const std::size_t got = packed.size() - stream.avail_out;
      entry.compressed += got;
      if (auto written = out.write(packed.data(), got); !written) return written;
    } while (deflater.stream.avail_out == 0);
    return {};
  };

  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    const ssize_t got = ::read(input, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    entry.size += size;
    // Tested on what was really read, as the file may have grown since add_file asked for its
    // size.
    if (entry.size >= kZip32Limit) return fail(kLargeFile);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(size));
    if (entry.method == kMethodStored) {
      entry.compressed += size;
      if (auto written = out.write(buffer.data(), size); !written) return written;
      continue;
    }
    deflater.stream.next_in = reinterpret_cast<Bytef*>(buffer.data());
    deflater.stream.avail_in = static_cast<uInt>(size);
    if (auto packed_now = drain(Z_NO_FLUSH); !packed_now) return packed_now;
  }
  if (entry.method == kMethodDeflated) {
    // Needed even for an empty file: Z_FINISH writes the closing block, so 0 bytes in still give 2
    // bytes out.
    if (auto finished = drain(Z_FINISH); !finished) return finished;
  }
  if (entry.compressed >= kZip32Limit) return fail(kLargeFile);
  entry.crc = static_cast<std::uint32_t>(crc);
  return {};
}

Status add_file(ArchiveFile& out, const fs::path& file, Entry& entry, std::vector<char>& buffer,
                std::vector<char>& packed) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  if (error) return fail(error.message());
  if (entry.offset >= kZip32Limit) return fail(kLargeArchive);
  if (auto started = out.write(local_header(entry)); !started) return started;

  FdCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.fd < 0) return fail(system_text(errno));
  if (size >= kZip32Limit) return fail(kLargeFile);
  if (auto copied = copy_data(input.fd, out, entry, buffer, packed); !copied) return copied;
  // For an entry at offset 1000 this overwrites the 12 bytes from 1014 to 1025 with the CRC and
  // both sizes.
  return out.write_at(entry.offset + kLocalSizesAt, sizes_of(entry));
}

}  // namespace

Status collect_files(const fs::path& folder, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail(error.message());
  // A failed increment turns the iterator into the end one, so the loop stops and the check after
  // it reports the error.
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(error.message());
    const fs::path path = entries->path();
    const bool is_folder = fs::is_directory(path, error);
    if (error) return fail(error.message());
    // Folders are entered but not listed, so an empty one leaves no trace in the archive.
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
  // The last dot counts, so `scene.tar.gz` gives `gz` and is stored; `.png` has its only dot in
  // front and counts as having no extension.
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
  // Checked before the archive is opened, so that a project with too many files leaves an existing
  // archive as it was.
  if (files.size() > kMostEntries) return fail(kTooManyFiles);

  ArchiveFile out(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.is_open()) return fail(system_text(errno));

  std::vector<Entry> entries;
  entries.reserve(files.size());
  std::vector<char> buffer(kCopyBuffer);
  std::vector<char> packed(kCopyBuffer);
  for (const auto& file : files) {
    Entry entry;
    entry.name = entry_name(file, source);
    entry.method = is_stored_in_zip(file) ? kMethodStored : kMethodDeflated;
    entry.offset = out.position();
    auto added = add_file(out, file, entry, buffer, packed);
    if (!added) return added;
    entries.push_back(std::move(entry));
  }

  const std::uint64_t directory_at = out.position();
  std::string directory;
  for (const auto& entry : entries) directory += central_record(entry);
  // Taken before the end record is appended, because that record states the size of the central
  // records alone.
  const std::uint64_t directory_size = directory.size();
  if (directory_at >= kZip32Limit || directory_size >= kZip32Limit) return fail(kLargeArchive);
  directory += end_record(entries.size(), directory_size, directory_at);
  if (auto written = out.write(directory); !written) return written;
  return out.close();
}

}  // namespace corvane
