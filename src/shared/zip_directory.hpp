#pragma once
// A ZIP archive's central directory as stored. The general ZIP reader hands
// out names converted (accents composed, back-slashes turned into slashes),
// so that two entries can come out under one name; the unpacker takes each
// entry's name from here instead, byte for byte.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvane {

struct StoredZipEntry {
  std::string name;           // the central directory's bytes
  bool headers_agree = true;  // the local header before the data stores the same name
};

// The entries, keyed by the offset in the file where each one's data begins
// (just after its local header); when two records share one local header,
// the first is kept. Nothing when the file holds no central directory that
// this reader can follow.
using StoredZipDirectory = std::map<std::uint64_t, StoredZipEntry>;
std::optional<StoredZipDirectory> read_zip_directory(int fd);

}  // namespace corvane
