#pragma once
// ZIP archives made field by field, for tests of what reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// A stored ZIP archive written field by field, so that a test can damage
// exactly the bytes it means.
class RawZip {
 public:
  struct Entry {
    std::string name;
    std::string data;
    std::string extra = {};    // in both headers
    std::string comment = {};  // the central record's
    std::uint32_t mode = 0100644;
  };

  explicit RawZip(const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      local_at_.push_back(bytes_.size());
      put(bytes_, 4, 0x04034B50);
      put(bytes_, 2, 20);  // version needed
      put(bytes_, 2, 0);   // flags
      put(bytes_, 2, 0);   // stored
      put(bytes_, 4, 0);   // time and date
      put(bytes_, 4, crc32(e.data));
      put(bytes_, 4, e.data.size());
      put(bytes_, 4, e.data.size());
      put(bytes_, 2, e.name.size());
      put(bytes_, 2, e.extra.size());
      bytes_ += e.name + e.extra + e.data;
    }
    const std::size_t directory_at = bytes_.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      record_at_.push_back(bytes_.size());
      put(bytes_, 4, 0x02014B50);
      put(bytes_, 2, 0x031E);  // made on Unix
      put(bytes_, 2, 20);
      put(bytes_, 2, 0);
      put(bytes_, 2, 0);
      put(bytes_, 4, 0);
      put(bytes_, 4, crc32(e.data));
      put(bytes_, 4, e.data.size());
      put(bytes_, 4, e.data.size());
      put(bytes_, 2, e.name.size());
      put(bytes_, 2, e.extra.size());
      put(bytes_, 2, e.comment.size());
      put(bytes_, 2, 0);  // disk
      put(bytes_, 2, 0);  // internal attributes
      put(bytes_, 4, e.mode << 16);
      put(bytes_, 4, local_at_[i]);
      bytes_ += e.name + e.extra + e.comment;
    }
    end_at_ = bytes_.size();
    put(bytes_, 4, 0x06054B50);
    put(bytes_, 4, 0);  // disks
    put(bytes_, 2, entries.size());
    put(bytes_, 2, entries.size());
    put(bytes_, 4, end_at_ - directory_at);
    put(bytes_, 4, directory_at);
    put(bytes_, 2, 0);
  }

  std::string& bytes() { return bytes_; }
  std::size_t local_at(std::size_t entry) const { return local_at_[entry]; }
  std::size_t record_at(std::size_t entry) const { return record_at_[entry]; }
  std::size_t end_at() const { return end_at_; }
  // Overwrites the little-endian field of `size` bytes at `at`.
  void set(std::size_t at, std::size_t size, std::uint64_t value) {
    std::string field;
    put(field, size, value);
    bytes_.replace(at, size, field);
  }

 private:
  static void put(std::string& out, std::size_t size, std::uint64_t value) {
    for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  }
  static std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
      crc ^= c;
      for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
  }

  std::string bytes_;
  std::vector<std::size_t> local_at_, record_at_;
  std::size_t end_at_ = 0;
};

}  // namespace corvane::testing
