/*
 * Reads a ZIP archive's central directory straight from a file descriptor and maps the offset of
 * each entry's data to its stored name and flags. The end record, searched for from the file's
 * end, gives the directory's place; the records are then walked in order, and each one leads to
 * its local header, whose lengths fix where the data begins. The first thing that doesn't fit ends
 * the walk with a text in `damage`, while the entries found so far are kept. The lookups work on
 * the finished map and rely on its ascending order.
 */
#include "shared/zip_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "foundation/json_text.hpp"
#include "foundation/result.hpp"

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
// The comment's length is a 16-bit field, which bounds how far before the file's end the end
// record can begin.
constexpr std::size_t kLongestComment = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::uint16_t kZip64ExtraField = 0x0001;
// A 32-bit field holding this value has its real value in the Zip64 extra field.
constexpr std::uint32_t kInZip64Field = 0xFFFFFFFF;
constexpr unsigned kUnixHost = 3;
// The directory is read through one buffer of about this size; a record that
// is longer (its name and extra field run to 128 KiB) is read whole.
constexpr std::size_t kDirectoryPiece = 64 << 10;

std::string damaged(const std::string& what) { return "damaged ZIP archive: " + what; }

std::string at_byte(std::uint64_t offset) { return "at byte " + std::to_string(offset); }

// Starts at the highest byte and shifts downwards: the bytes 34 12 (hex) give 0x1234. The caller
// must make sure that `at + size` lies inside `bytes`, as nothing is checked here.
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

// Fills `bytes` (of the size wanted) from the file at `offset`; false when the
// file ends first or can't be read.
bool read_into(int fd, std::uint64_t offset, std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // pread may return fewer bytes than asked for, so the loop goes on from `done`. It also leaves
    // the descriptor's own file position alone, so another reader of the same descriptor isn't
    // disturbed.
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // A signal that interrupts the call is no failure; the same stretch is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  if (!read_into(fd, offset, bytes)) return std::nullopt;
  return bytes;
}

// One stretch of the file, read through a buffer that holds a piece of it.
class PieceReader {
 public:
  PieceReader(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), begin_(begin), end_(end) {}

  // The `size` bytes at `at`, valid until the next call; nothing when they
  // pass the stretch's end or can't be read.
  std::optional<std::string_view> bytes(std::uint64_t at, std::size_t size) {
    // Comparing `size` with what is left, rather than adding it to `at`, keeps a huge value from
    // wrapping round; the earlier test of `at` keeps the subtraction from going below zero.
    if (at < begin_ || at > end_ || size > end_ - at) return std::nullopt;
    // A refill starts at `at` and not at the old buffer's end, so a record lying across that end
    // is read again and comes out in one piece. With 100 bytes left in the stretch the buffer gets
    // 100 bytes, not 64 KiB.
    if (at < buffer_at_ || at - buffer_at_ + size > buffer_.size()) {
      buffer_.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(size, kDirectoryPiece), end_ - at)));
      buffer_at_ = at;
      if (!read_into(fd_, at, buffer_)) {
        // Emptied so that a later call can't take a half-filled buffer for the file's bytes.
        buffer_.clear();
        return std::nullopt;
      }
    }
    return std::string_view(buffer_).substr(static_cast<std::size_t>(at - buffer_at_), size);
  }

 private:
  int fd_;
  std::uint64_t begin_, end_;
  std::string buffer_;
  std::uint64_t buffer_at_ = 0;
};

// Where the central directory lies: `found_at` in the file, while the records'
// offsets count from `found_at - stored_at` (a program put before the archive,
// as in a self-extracting one, is not counted in them).
struct DirectoryPlace {
  std::uint64_t found_at = 0;
  std::uint64_t stored_at = 0;
  std::uint64_t size = 0;
};

// Follows the locator to the Zip64 end record and reads the directory's place there. Any mismatch
// gives nothing, and directory_place then goes by the ordinary end record.
std::optional<DirectoryPlace> zip64_place(int fd, std::string_view locator) {
  // The record must lie on disk 0 of an archive that has one disk in total.
  if (u32(locator, 4) != 0 || u32(locator, 16) != 1) return std::nullopt;
  const std::uint64_t record_at = u64(locator, 8);
  const auto record = read_at(fd, record_at, kZip64EndRecordSize);
  if (!record || !record->starts_with(kZip64EndRecordSignature)) return std::nullopt;
  if (u32(*record, 16) != 0 || u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32))
    return std::nullopt;
  const std::uint64_t size = u64(*record, 40), at = u64(*record, 48);
  // The directory has to end at or before the record that describes it; the first test keeps the
  // subtraction from wrapping.
  if (at > record_at || size > record_at - at) return std::nullopt;
  // Both places are the same, so offsets from a Zip64 record are taken as counted from the file's
  // start, with no shift.
  return DirectoryPlace{at, at, size};
}

// The last end record in the file, with the Zip64 one it points to.
Result<DirectoryPlace> directory_place(int fd) {
  const auto no_end_record = [] { return fail(damaged("no end of central directory record")); };
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kEndRecordSize))
    return no_end_record();
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // At most the last 22 + 65535 = 65557 bytes are read, or the whole file if it is shorter.
  const std::uint64_t tail_at =
      file_size - std::min<std::uint64_t>(file_size, kEndRecordSize + kLongestComment);
  const auto tail = read_at(fd, tail_at, static_cast<std::size_t>(file_size - tail_at));
  if (!tail) return no_end_record();
  // The search starts no later than 22 bytes before the end, so a match has room for the whole
  // fixed record. The file size check above keeps this subtraction from wrapping.
  const auto end = tail->rfind(kEndRecordSignature, tail->size() - kEndRecordSize);
  if (end == std::string::npos) return no_end_record();

  // A Zip64 locator, if there is one, stands directly before the end record.
  if (end >= kZip64LocatorSize &&
      tail->compare(end - kZip64LocatorSize, 4, kZip64LocatorSignature) == 0) {
    if (auto place = zip64_place(fd, std::string_view(*tail).substr(end - kZip64LocatorSize)))
      return *place;
  }
  const std::string_view record = std::string_view(*tail).substr(end);
  const std::uint64_t end_at = tail_at + end, size = u32(record, 12), stored_at = u32(record, 16);
  if (u16(record, 4) != 0 || u16(record, 6) != 0 || u16(record, 8) != u16(record, 10))
    return fail(damaged("the end record " + at_byte(end_at) + " names other disks"));
  // Checked in this order, the subtraction can't wrap, and stored_at never exceeds found_at, which
  // the shift in read_zip_directory depends on.
  if (size > end_at || stored_at > end_at - size)
    return fail(damaged("the end record " + at_byte(end_at) + " states a central directory of " +
                        std::to_string(size) + " bytes at byte " + std::to_string(stored_at) +
                        ", which does not fit before it"));
  // The directory is taken to end where the end record begins. With that record at byte 1000, a
  // size of 200 and a stored offset of 700, it is found at 800, so 100 bytes stand before the
  // archive.
  return DirectoryPlace{end_at - size, stored_at, size};
}

// The local header's offset, from the Zip64 field when the record defers to it.
std::optional<std::uint64_t> local_header_offset(std::string_view record, std::string_view extra) {
  const std::uint32_t offset = u32(record, 42);
  if (offset != kInZip64Field) return offset;
  // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte size and then its data;
  // a block that claims more than is left ends the search with nothing.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = u16(extra, at), size = u16(extra, at + 2);
    if (at + 4 + size > extra.size()) break;
    if (id == kZip64ExtraField) {
      // The sizes come first, each only when its own field defers to Zip64.
      std::size_t field = at + 4;
      // If both sizes are deferred, the offset is the third 8-byte value and begins 16 bytes into
      // the block's data; if neither is, it is the first.
      if (u32(record, 24) == kInZip64Field) field += 8;
      if (u32(record, 20) == kInZip64Field) field += 8;
      if (field + 8 > at + 4 + size) return std::nullopt;
      return u64(extra, field);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// A record made on Unix carries the file's mode in the upper half of its
// external attributes.
bool is_link(std::string_view record) {
  // The upper byte of the "made by" field names the host system. Attributes of 0xA1FF0000 give the
  // mode 0xA1FF, whose type bits 0xA000 mark a symbolic link.
  return u16(record, 4) >> 8 == kUnixHost && (u32(record, 38) >> 16 & 0xF000) == 0xA000;
}

// Code page 437's upper half.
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

std::string quoted(std::string_view stored) { return "\"" + zip_entry_name(stored) + "\""; }

}  // namespace

const StoredZipEntry* entry_at(const StoredZipDirectory& directory, std::uint64_t data_at) {
  const auto found = directory.entries.find(data_at);
  return found == directory.entries.end() ? nullptr : &found->second;
}

const StoredZipEntry* link_at_or_before(const StoredZipDirectory& directory,
                                        std::uint64_t position) {
  for (const auto& [data_at, entry] : directory.entries) {
    // The map ascends by offset, so nothing after this can begin at or before `position`.
    if (data_at > position) break;
    if (entry.link) return &entry;
  }
  return nullptr;
}

std::string zip_entry_name(std::string_view stored) {
  if (json_text::is_valid_utf8(stored)) return std::string(stored);
  std::string name;
  // Bytes below 0x80 stand for themselves; 0x82, for example, takes table entry 2, 0x00E9, and
  // becomes "é".
  for (unsigned char c : stored) json_text::append_utf8(name, c < 0x80 ? c : kCp437High[c - 0x80]);
  return name;
}

StoredZipDirectory read_zip_directory(int fd) {
  StoredZipDirectory directory;
  const auto place = directory_place(fd);
  if (!place) {
    directory.damage = place.error();
    return directory;
  }
  const std::uint64_t end = place->found_at + place->size;
  // Added to each stored offset to get the real place in the file; it is 0 when nothing stands
  // before the archive.
  const std::uint64_t shift = place->found_at - place->stored_at;
  PieceReader records(fd, place->found_at, end);

  for (std::uint64_t at = place->found_at; at < end;) {
    const auto fixed = records.bytes(at, kCentralRecordSize);
    if (!fixed || !fixed->starts_with(kCentralRecordSignature)) {
      directory.damage = damaged("no central directory record " + at_byte(at));
      return directory;
    }
    // Copied out as numbers now, because the next call to `records` may refill the buffer that
    // `fixed` points into.
    const std::size_t name_size = u16(*fixed, 28), extra_size = u16(*fixed, 30),
                      comment_size = u16(*fixed, 32);
    const std::uint64_t record_size = kCentralRecordSize + name_size + extra_size + comment_size;
    // The comment isn't fetched, since nothing uses it, but its length still counts when checking
    // that the record fits before the end.
    const auto head = records.bytes(at, kCentralRecordSize + name_size + extra_size);
    if (!head || end - at < record_size) {
      directory.damage = damaged("the central directory record " + at_byte(at) +
                                 " runs past the directory's end " + at_byte(end));
      return directory;
    }
    const std::string_view name = head->substr(kCentralRecordSize, name_size);
    const std::string_view record = head->substr(0, kCentralRecordSize);
    const auto offset = local_header_offset(record, head->substr(kCentralRecordSize + name_size));
    if (!offset) {
      directory.damage = damaged("the central directory record of " + quoted(name) + " " +
                                 at_byte(at) + " lacks its Zip64 offset");
      return directory;
    }

    const std::uint64_t header_at = *offset + shift;
    // Reading as many name bytes as the central record states is enough: if the local name has
    // another length, the two disagree whatever its bytes are.
    const auto header = read_at(fd, header_at, kLocalHeaderSize + name_size);
    if (!header || !header->starts_with(kLocalHeaderSignature)) {
      directory.damage = damaged("no local header of " + quoted(name) + " " + at_byte(header_at) +
                                 (header ? "" : ", where the file ends too soon"));
      return directory;
    }
    const std::size_t local_name_size = u16(*header, 26), local_extra_size = u16(*header, 28);
    const bool agree =
        local_name_size == name_size && std::string_view(*header).substr(kLocalHeaderSize) == name;
    // The local header's own lengths are used, as its extra field may differ in size from the
    // central one. A header at byte 0 with a 5-byte name and no extra field puts the data at 35.
    // emplace leaves an existing key alone, which keeps the first of two records.
    directory.entries.emplace(header_at + kLocalHeaderSize + local_name_size + local_extra_size,
                              StoredZipEntry{std::string(name), agree, is_link(record)});
    // Each step is at least 46 bytes, so the walk comes to an end even if all the lengths are
    // zero.
    at += record_size;
  }
  return directory;
}

}  // namespace corvane
