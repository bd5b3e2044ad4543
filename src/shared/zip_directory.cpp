#include "shared/zip_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace corvane {
namespace {

constexpr std::string_view kLocalHeaderSignature("PK\x03\x04", 4);
constexpr std::string_view kCentralRecordSignature("PK\x01\x02", 4);
constexpr std::string_view kEndRecordSignature("PK\x05\x06", 4);
constexpr std::string_view kZip64EndRecordSignature("PK\x06\x06", 4);
constexpr std::string_view kZip64LocatorSignature("PK\x06\x07", 4);
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::uint16_t kZip64ExtraField = 0x0001;
constexpr std::uint32_t kInZip64Field = 0xFFFFFFFF;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(little_endian(bytes, at, 2));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(little_endian(bytes, at, 4));
}
std::uint64_t u64(std::string_view bytes, std::size_t at) { return little_endian(bytes, at, 8); }

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Where the central directory lies: `found_at` in the file, while the records'
// offsets count from `found_at - stored_at` (a program put before the archive,
// as in a self-extracting one, is not counted in them).
struct DirectoryPlace {
  std::uint64_t found_at = 0;
  std::uint64_t stored_at = 0;
  std::uint64_t size = 0;
};

std::optional<DirectoryPlace> zip64_place(int fd, std::string_view locator) {
  if (u32(locator, 4) != 0 || u32(locator, 16) != 1) return std::nullopt;
  const std::uint64_t record_at = u64(locator, 8);
  const auto record = read_at(fd, record_at, kZip64EndRecordSize);
  if (!record || !record->starts_with(kZip64EndRecordSignature)) return std::nullopt;
  if (u32(*record, 16) != 0 || u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32))
    return std::nullopt;
  const std::uint64_t size = u64(*record, 40), at = u64(*record, 48);
  if (at > record_at || size > record_at - at) return std::nullopt;
  return DirectoryPlace{at, at, size};
}

// The last end record in the file, with the Zip64 one it points to.
std::optional<DirectoryPlace> directory_place(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kEndRecordSize))
    return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t tail_at =
      file_size - std::min<std::uint64_t>(file_size, kEndRecordSize + kLongestComment);
  const auto tail = read_at(fd, tail_at, static_cast<std::size_t>(file_size - tail_at));
  if (!tail) return std::nullopt;
  const auto end = tail->rfind(kEndRecordSignature, tail->size() - kEndRecordSize);
  if (end == std::string::npos) return std::nullopt;

  if (end >= kZip64LocatorSize &&
      tail->compare(end - kZip64LocatorSize, 4, kZip64LocatorSignature) == 0) {
    if (auto place = zip64_place(fd, std::string_view(*tail).substr(end - kZip64LocatorSize)))
      return place;
  }
  const std::string_view record = std::string_view(*tail).substr(end);
  if (u16(record, 4) != 0 || u16(record, 6) != 0 || u16(record, 8) != u16(record, 10))
    return std::nullopt;
  const std::uint64_t end_at = tail_at + end, size = u32(record, 12), stored_at = u32(record, 16);
  if (size > end_at || stored_at > end_at - size) return std::nullopt;
  return DirectoryPlace{end_at - size, stored_at, size};
}

// The local header's offset, from the Zip64 field when the record defers to it.
std::optional<std::uint64_t> local_header_offset(std::string_view record, std::string_view extra) {
  const std::uint32_t offset = u32(record, 42);
  if (offset != kInZip64Field) return offset;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = u16(extra, at), size = u16(extra, at + 2);
    if (at + 4 + size > extra.size()) break;
    if (id == kZip64ExtraField) {
      // The sizes come first, each only when its own field defers to Zip64.
      std::size_t field = at + 4;
      if (u32(record, 24) == kInZip64Field) field += 8;
      if (u32(record, 20) == kInZip64Field) field += 8;
      if (field + 8 > at + 4 + size) return std::nullopt;
      return u64(extra, field);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StoredZipDirectory> read_zip_directory(int fd) {
  const auto place = directory_place(fd);
  if (!place) return std::nullopt;
  const auto directory = read_at(fd, place->found_at, static_cast<std::size_t>(place->size));
  if (!directory) return std::nullopt;
  const std::uint64_t shift = place->found_at - place->stored_at;

  StoredZipDirectory entries;
  const std::string_view records(*directory);
  for (std::size_t at = 0; at < records.size();) {
    if (records.size() - at < kCentralRecordSize ||
        records.compare(at, 4, kCentralRecordSignature) != 0)
      return std::nullopt;
    const std::string_view record = records.substr(at, kCentralRecordSize);
    const std::size_t name_size = u16(record, 28), extra_size = u16(record, 30),
                      comment_size = u16(record, 32);
    const std::size_t record_size = kCentralRecordSize + name_size + extra_size + comment_size;
    if (records.size() - at < record_size) return std::nullopt;
    const std::string_view name = records.substr(at + kCentralRecordSize, name_size);
    const auto offset = local_header_offset(
        record, records.substr(at + kCentralRecordSize + name_size, extra_size));
    if (!offset) return std::nullopt;

    const std::uint64_t header_at = *offset + shift;
    const auto header = read_at(fd, header_at, kLocalHeaderSize + name_size);
    if (!header || !header->starts_with(kLocalHeaderSignature)) return std::nullopt;
    const std::size_t local_name_size = u16(*header, 26), local_extra_size = u16(*header, 28);
    const bool agree =
        local_name_size == name_size && std::string_view(*header).substr(kLocalHeaderSize) == name;
    entries.emplace(header_at + kLocalHeaderSize + local_name_size + local_extra_size,
                    StoredZipEntry{std::string(name), agree});
    at += record_size;
  }
  return entries;
}

}  // namespace corvane
