#pragma once
// A ZIP archive's central directory as stored. The general ZIP reader hands
// out names converted (accents composed, back-slashes turned into slashes),
// so that two entries can come out under one name; the unpacker takes each
// entry's name from here instead, byte for byte.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane {

struct StoredZipEntry {
  std::string name;           // the central directory's bytes
  bool headers_agree = true;  // the local header before the data stores the same name
  bool link = false;          // its mode is a symbolic link's
};

struct StoredZipDirectory {
  // Keyed by the offset in the file where each entry's data begins (just
  // after its local header); when two records share one local header, the
  // first is kept.
  std::map<std::uint64_t, StoredZipEntry> entries;
  // What stopped the reading, and where ("damaged ZIP archive: ..."); the
  // entries read before it are kept. Empty when the directory was read to
  // its end.
  std::string damage;
};

// Reads the records a bounded piece at a time and stops at the first one it
// cannot follow, so that memory follows the records found, never the size
// that the end record states.
StoredZipDirectory read_zip_directory(int fd);

// The entry whose data begins at `data_at`; nothing when none does.
const StoredZipEntry* entry_at(const StoredZipDirectory& directory, std::uint64_t data_at);

// The link that the general ZIP reader stands after when it hands out a
// link: it reads the target along with the header, and can read on past
// further entries' data. As a link ends the unpacking, it is the first link
// in the file that begins at or before `position`.
const StoredZipEntry* link_at_or_before(const StoredZipDirectory& directory,
                                        std::uint64_t position);

// The stored name as text: as it stands when it is UTF-8, else read in code
// page 437, the format's default for names without the UTF-8 flag.
std::string zip_entry_name(std::string_view stored);

}  // namespace corvane
