/*
 * Drives read_zip_directory over small archives built in memory by RawZip, some intact and some
 * damaged in one field. The fixture writes the bytes to a temporary file and hands over a
 * descriptor, and the tests then look into the returned directory through entry_at and
 * link_at_or_before. Expected positions are computed from RawZip's own offsets plus the fixed
 * sizes of the ZIP format, so they follow the archive when its entries change.
 */
#include "shared/zip_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/raw_zip.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::RawZip;
using testing::TempDir;
using testing::write_file;

class ZipDirectory : public ::testing::Test {
 protected:
  // The descriptor is closed before the result is returned, so the tests look up entries with the
  // file no longer open.
  StoredZipDirectory read(const std::string& bytes) {
    write_file(zip_, bytes);
    const int fd = ::open(zip_.c_str(), O_RDONLY | O_CLOEXEC);
    // The fatal ASSERT_ macros compile only in functions returning void, hence EXPECT_ here.
    EXPECT_GE(fd, 0);
    StoredZipDirectory directory = read_zip_directory(fd);
    ::close(fd);
    return directory;
  }

  TempDir dir_;
  // Must stay declared after dir_, whose path its initializer uses.
  fs::path zip_ = dir_.path() / "project.zip";
};

TEST_F(ZipDirectory, KeysEveryEntryByWhereItsDataBegins) {
  // The extra field is a two-byte id, a little-endian length of 2 and the data "xy". The explicit
  // length 6 keeps the NUL byte from ending the string.
  RawZip zip({{"one.txt", "first"}, {"sub/two.txt", "second", std::string("\x99\x99\x02\x00xy", 6), "a comment"}});
  const auto directory = read(zip.bytes());
  EXPECT_EQ(directory.damage, "");
  ASSERT_EQ(directory.entries.size(), 2u);
  // Data begins after the 30-byte fixed header, the name (7 bytes here, 11 below) and the extra
  // field (6 bytes below).
  const auto* one = entry_at(directory, zip.local_at(0) + 30 + 7);
  const auto* two = entry_at(directory, zip.local_at(1) + 30 + 11 + 6);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->name, "one.txt");
  EXPECT_EQ(two->name, "sub/two.txt");
  // The start of the local header is not a key, only the start of the data.
  EXPECT_EQ(entry_at(directory, zip.local_at(1)), nullptr);
  EXPECT_FALSE(one->link);
}

TEST_F(ZipDirectory, FindsTheFirstLinkAtOrBeforeAPosition) {
  // The mode 0120777 carries the Unix file type of a symbolic link.
  RawZip zip({{"one.txt", "first"},
              {"link", "target", "", "", 0120777},
              {"two.txt", "second"},
              {"other link", "target", "", "", 0120777}});
  const auto directory = read(zip.bytes());
  ASSERT_EQ(directory.damage, "");
  const std::uint64_t link_data = zip.local_at(1) + 30 + 4;
  EXPECT_EQ(link_at_or_before(directory, link_data - 1), nullptr);
  // The start of the link's data, the end of its six bytes, and a position beyond "other link"
  // too: the first link is still the answer there, not the nearest.
  for (const std::uint64_t position : {link_data, link_data + 6, std::uint64_t{zip.end_at()}}) {
    const auto* link = link_at_or_before(directory, position);
    ASSERT_NE(link, nullptr) << position;
    EXPECT_EQ(link->name, "link") << position;
    EXPECT_TRUE(link->link);
  }
}

// The reading stops at what it cannot follow and says what and where; the
// entries before stay.
TEST_F(ZipDirectory, NamesTheDamageAndWhereItLies) {
  struct Case {
    const char* what;
    std::function<void(RawZip&)> damage;
    // Called after the damage is done, with the same archive, to build the message from its
    // offsets.
    std::function<std::string(RawZip&)> expected;
    std::size_t kept;
  };
  const auto directory_size = [](RawZip& zip) { return zip.end_at() - zip.record_at(0); };
  const std::vector<Case> cases = {
      {"the second local header's signature", [](RawZip& zip) { zip.bytes()[zip.local_at(1)] = 'X'; },
       [](RawZip& zip) {
         return "damaged ZIP archive: no local header of \"two.txt\" at byte " + std::to_string(zip.local_at(1));
       },
       1},
      {"a local header past the end of the file",
       [](RawZip& zip) { zip.set(zip.record_at(1) + 42, 4, 100000); },
       [](RawZip&) {
         // Offset 42 of a central record holds the local header's position.
         return std::string("damaged ZIP archive: no local header of \"two.txt\" at byte 100000, where the file "
                            "ends too soon");
       },
       1},
      {"the second record's signature", [](RawZip& zip) { zip.bytes()[zip.record_at(1)] = 'X'; },
       [](RawZip& zip) {
         return "damaged ZIP archive: no central directory record at byte " + std::to_string(zip.record_at(1));
       },
       1},
      {"a name that runs past the directory", [](RawZip& zip) { zip.set(zip.record_at(1) + 28, 2, 500); },
       [](RawZip& zip) {
         // Offset 28 holds the name length; 500 bytes reach far beyond this last, short record.
         return "damaged ZIP archive: the central directory record at byte " + std::to_string(zip.record_at(1)) +
                " runs past the directory's end at byte " + std::to_string(zip.end_at());
       },
       1},
      {"a directory stated larger than its records",
       [&](RawZip& zip) { zip.set(zip.end_at() + 12, 4, directory_size(zip) + 10); },
       [](RawZip& zip) {
         return "damaged ZIP archive: the end record at byte " + std::to_string(zip.end_at()) +
                " states a central directory of " + std::to_string(zip.end_at() - zip.record_at(0) + 10) +
                " bytes at byte " + std::to_string(zip.record_at(0)) + ", which does not fit before it";
       },
       0},
      {"a directory stated smaller than its records",
       [&](RawZip& zip) { zip.set(zip.end_at() + 12, 4, directory_size(zip) - 10); },
       [](RawZip& zip) {
         // The start is counted back from the end record by the stated size: 10 bytes too few
         // lands 10 bytes inside the first record, so no entry is kept.
         return "damaged ZIP archive: no central directory record at byte " + std::to_string(zip.record_at(0) + 10);
       },
       0},
      {"an offset deferred to a Zip64 field that is not there",
       [](RawZip& zip) { zip.set(zip.record_at(1) + 42, 4, 0xFFFFFFFF); },
       [](RawZip& zip) {
         // 0xFFFFFFFF in the offset field means that the real value is in a Zip64 extra field.
         return "damaged ZIP archive: the central directory record of \"two.txt\" at byte " +
                std::to_string(zip.record_at(1)) + " lacks its Zip64 offset";
       },
       1},
      {"no end record", [](RawZip& zip) { zip.bytes().resize(zip.end_at()); },
       [](RawZip&) { return std::string("damaged ZIP archive: no end of central directory record"); },
       0},
  };
  for (const auto& c : cases) {
    // A fresh archive for each case, so that damage does not add up.
    RawZip zip({{"one.txt", "first"}, {"two.txt", "second"}});
    c.damage(zip);
    const auto directory = read(zip.bytes());
    EXPECT_EQ(directory.damage, c.expected(zip)) << c.what;
    EXPECT_EQ(directory.entries.size(), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace corvane
