/*
 * Checks that zipping a project folder gives a plain, repeatable ZIP archive that the worker's
 * unpacker can read. The tests write small project trees, call zip_project and read the result as
 * raw bytes, so the header fields themselves are checked and not a ZIP library's view of them.
 * central_directory finds the records from the end of the archive, and expect_plain_entries then
 * walks the local headers from the front and compares the two. Further tests cover the limits on
 * file count and file size, and which extensions are stored without compression.
 */
#include "submit/project_zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "shared/projects.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One central-directory record, read straight from the archive's bytes.
struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  // Packed as years since 1980, month and day. The 0x0021 expected below is year 0, month 1, day
  // 1: 1 January 1980.
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  // The upper 16 bits hold the Unix file mode.
  std::uint32_t external = 0;
  // Where the entry's local header starts, counted from the start of the archive.
  std::uint32_t offset = 0;
  // Only the ids of the extra fields; their contents are skipped.
  std::vector<std::uint16_t> extra_ids;
};

// ZIP numbers have the low byte first: bytes 21 00 give 0x0021. The casts keep bytes from 0x80 up
// from turning negative. Nothing checks the range, so at + 1 must lie inside b.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The high half is widened before the shift: bytes 50 4B 01 02 give 0x4B50 and 0x0201, together
// 0x02014B50.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

std::vector<CentralEntry> central_directory(const std::string& zip) {
  // The end record sits last, so the search runs backwards. Without a comment it is exactly 22
  // bytes long.
  const auto end = zip.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  EXPECT_EQ(zip.size() - end, 22u) << "no archive comment";
  // In the end record, offset 16 holds the start of the directory and offset 10 the number of
  // entries.
  std::size_t at = u32(zip, end + 16);
  std::vector<CentralEntry> entries(u16(zip, end + 10));
  for (auto& entry : entries) {
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    entry.flags = u16(zip, at + 8);
    entry.method = u16(zip, at + 10);
    entry.time = u16(zip, at + 12);
    entry.date = u16(zip, at + 14);
    entry.crc = u32(zip, at + 16);
    entry.compressed = u32(zip, at + 20);
    entry.size = u32(zip, at + 24);
    entry.offset = u32(zip, at + 42);
    // Name, extra fields and comment vary in length and follow the 46 fixed bytes in that order.
    const auto name_length = u16(zip, at + 28), extra_length = u16(zip, at + 30), comment = u16(zip, at + 32);
    entry.external = u32(zip, at + 38);
    entry.name = zip.substr(at + 46, name_length);
    // Each extra field is a 2-byte id, a 2-byte length and that many bytes, so one with 9 bytes of
    // content takes a step of 13.
    for (std::size_t x = at + 46 + name_length; x < at + 46 + name_length + extra_length; x += 4 + u16(zip, x + 2))
      entry.extra_ids.push_back(u16(zip, x));
    at += 46 + name_length + extra_length + comment;
  }
  return entries;
}

// Every local header against its central record: the archive holds the
// entries back to back, each header complete before its data (no sizes after
// the data), with no extra fields anywhere.
void expect_plain_entries(const std::string& zip) {
  const auto entries = central_directory(zip);
  // Where the next local header has to start if nothing lies between the entries.
  std::size_t at = 0;
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.extra_ids.empty()) << entry.name << " has extra fields in the central record";
    EXPECT_EQ(entry.flags & 0x0008, 0) << entry.name << ": sizes after the data";
    // Fatal, since the reads below would take their values from the wrong place. It ends this
    // function only, not the calling test.
    ASSERT_EQ(entry.offset, at) << entry.name;
    ASSERT_EQ(u32(zip, at), 0x04034b50u) << entry.name;
    // Local fields up to the sizes sit 2 bytes earlier than in the central record, which has one
    // more version field in front: flags at 6 instead of 8, crc at 14 instead of 16.
    EXPECT_EQ(u16(zip, at + 6), entry.flags) << entry.name;
    EXPECT_EQ(u16(zip, at + 8), entry.method) << entry.name;
    EXPECT_EQ(u16(zip, at + 10), 0x0000) << entry.name << ": time";
    EXPECT_EQ(u16(zip, at + 12), 0x0021) << entry.name << ": date";
    EXPECT_EQ(u32(zip, at + 14), entry.crc) << entry.name;
    EXPECT_EQ(u32(zip, at + 18), entry.compressed) << entry.name;
    EXPECT_EQ(u32(zip, at + 22), entry.size) << entry.name;
    EXPECT_EQ(zip.substr(at + 30, u16(zip, at + 26)), entry.name);
    EXPECT_EQ(u16(zip, at + 28), 0) << entry.name << " has extra fields in the local header";
    if (entry.method == 0) {
      EXPECT_EQ(entry.compressed, entry.size) << entry.name;
    }
    // An 11-letter name with 100 bytes of data and no extra fields moves on by 30 + 11 + 0 + 100 =
    // 141.
    at += 30 + entry.name.size() + u16(zip, at + 28) + entry.compressed;
  }
  EXPECT_EQ(at, u32(zip, zip.size() - 22 + 16)) << "the central directory follows the last entry";
}

// Sets TZ for the process and restores it (and the C library's idea of it).
class ScopedTimeZone {
 public:
  // TZ is set by the member first; tzset then makes the C library read it.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

class ProjectZipTest : public ::testing::Test {
 protected:
  fs::path project() const { return dir_.path() / "project"; }
  // Lies beside the project folder, not in it, so a second run does not pack the first archive.
  fs::path archive() const { return dir_.path() / "project.zip"; }
  TempDir dir_;
};

TEST_F(ProjectZipTest, EntriesNamesMethodsAndAttributes) {
  write_file(project() / "scene.blend", std::string(5000, 'b'));
  write_file(project() / "assets" / "001" / "Wood.PNG", std::string(3000, 'p'));
  write_file(project() / "assets" / "002" / "clip.tar.gz", "gz");
  // A name that is only a dot and letters has no extension, so this one is deflated although
  // Wood.PNG is stored.
  write_file(project() / "assets" / "002" / ".png", "hidden");
  write_file(project() / "assets" / "002" / "Grüße.txt", "text");
  write_file(project() / "notes", "no extension");
  // A folder without files has to leave no trace in the archive.
  fs::create_directories(project() / "assets" / "empty");
  ASSERT_TRUE(zip_project(project(), archive()));

  const auto entries = central_directory(read_file(archive()));
  // Method 0 is stored, 8 is deflated. The map sorts its keys, and for these names that is also
  // the order expected in the archive.
  const std::map<std::string, std::uint16_t> methods = {
      {"assets/001/Wood.PNG", 0}, {"assets/002/.png", 8},  {"assets/002/Grüße.txt", 8},
      {"assets/002/clip.tar.gz", 0}, {"notes", 8}, {"scene.blend", 8}};
  ASSERT_EQ(entries.size(), methods.size());
  auto expected = methods.begin();
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.name, expected->first) << "sorted order, no folder entries";
    EXPECT_EQ(entry.method, expected->second) << entry.name;
    EXPECT_EQ(entry.date, 0x0021) << entry.name;
    EXPECT_EQ(entry.time, 0x0000) << entry.name;
    // 0x81A4 is octal 100644: a regular file, writable by its owner and readable by all.
    EXPECT_EQ(entry.external, 0x81A40000u) << entry.name;
    // Bit 11 marks a name as UTF-8 and is expected just for the one name that is not plain ASCII.
    EXPECT_EQ(bool(entry.flags & 0x0800), entry.name == "assets/002/Grüße.txt") << entry.name;
    EXPECT_EQ(entry.flags & 0x0001, 0) << "not encrypted";
    for (auto id : entry.extra_ids) EXPECT_NE(id, 0x0001) << "no ZIP64 record in " << entry.name;
    ++expected;
  }
}

TEST_F(ProjectZipTest, SortsComponentByComponent) {
  write_file(project() / "a" / "b.png", "1");
  write_file(project() / "a.png", "2");
  write_file(project() / "B.png", "3");
  ASSERT_TRUE(zip_project(project(), archive()));
  std::vector<std::string> names;
  for (const auto& entry : central_directory(read_file(archive()))) names.push_back(entry.name);
  // Compared as whole strings, "a.png" would come before "a/b.png", as '.' sorts before '/'. By
  // component, "a" is compared with "a.png" and the shorter comes first. Capitals sort before
  // small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"B.png", "a/b.png", "a.png"}));
}

TEST_F(ProjectZipTest, SameFilesGiveTheSameBytes) {
  write_file(project() / "scene.blend", std::string(100000, 'x') + "tail");
  write_file(project() / "assets" / "001" / "t.png", "png bytes");
  ASSERT_TRUE(zip_project(project(), archive()));
  const std::string first = read_file(archive());
  // Other times on disk, and an existing archive replaced.
  fs::last_write_time(project() / "scene.blend", fs::file_time_type::clock::now() - std::chrono::hours(900));
  ASSERT_TRUE(zip_project(project(), archive()));
  EXPECT_EQ(read_file(archive()), first);
  EXPECT_LT(first.size(), 2000u) << "the scene is deflated";
}

TEST_F(ProjectZipTest, BytesDependOnTheFilesAloneNotOnTheTimeZone) {
  write_file(project() / "scene.blend", std::string(100000, 'x') + "tail");
  write_file(project() / "assets" / "001" / "t.png", "png bytes");
  write_file(project() / "assets" / "002" / "Grüße.exr", "exr bytes");
  write_file(project() / "assets" / "002" / "empty.blend", "");
  std::string under_utc;
  {
    ScopedTimeZone zone("UTC");
    ASSERT_TRUE(zip_project(project(), archive()));
    under_utc = read_file(archive());
  }
  // The file time changes too, so the runs below differ from the first in both time zone and
  // timestamp.
  fs::last_write_time(project() / "assets" / "001" / "t.png", fs::file_time_type::clock::now() - std::chrono::hours(20000));
  for (const char* name : {"Europe/Berlin", "America/Los_Angeles", "Asia/Kolkata"}) {
    ScopedTimeZone zone(name);
    ASSERT_TRUE(zip_project(project(), archive()));
    // Compares inside EXPECT_TRUE, so a failure does not print two binary archives.
    EXPECT_TRUE(read_file(archive()) == under_utc) << "other bytes under " << name;
  }
  expect_plain_entries(under_utc);
  EXPECT_EQ(central_directory(under_utc).size(), 4u);
}

TEST_F(ProjectZipTest, EmptyFolderGivesAnArchiveWithoutEntries) {
  fs::create_directories(project() / "only" / "folders");
  ASSERT_TRUE(zip_project(project(), archive()));
  const std::string zip = read_file(archive());
  EXPECT_TRUE(central_directory(zip).empty());
  // Nothing but the end record is left.
  EXPECT_EQ(zip.size(), 22u);

  const fs::path unpacked = dir_.path() / "unpacked";
  const auto status = unpack_project(archive(), unpacked, kWorkerProjectCap);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(fs::is_directory(unpacked) && fs::is_empty(unpacked));
}

TEST_F(ProjectZipTest, HoldsAtMost65535FilesAndSaysSoBeyond) {
  // Empty pictures in 256 folders: stored, so no compressor is started for them.
  auto add_file = [&](std::size_t number) {
    // Spreads the files over folders 0 to 255; 65535 files fill each with 256, except the last,
    // which gets 255.
    const fs::path folder = project() / std::to_string(number % 256);
    fs::create_directories(folder);
    const fs::path file = folder / (std::to_string(number) + ".png");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  };
  for (std::size_t number = 0; number < 65535; ++number) add_file(number);
  auto zipped = zip_project(project(), archive());
  ASSERT_TRUE(zipped) << zipped.error();
  const std::string zip = read_file(archive());
  EXPECT_EQ(central_directory(zip).size(), 65535u);
  const fs::path unpacked = dir_.path() / "unpacked";
  const auto status = unpack_project(archive(), unpacked, kWorkerProjectCap);
  ASSERT_TRUE(status) << status.error();
  // The iterator counts folders as well: 65535 files and 256 folders.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(unpacked), {}), 65535 + 256);

  // The 65536th file, one more than the 16-bit entry count can express. It goes into folder 255,
  // which exists already.
  add_file(65535);
  zipped = zip_project(project(), archive());
  ASSERT_FALSE(zipped);
  EXPECT_EQ(zipped.error(), "the project has more than 65535 files, which a ZIP without Zip64 cannot hold");
}

TEST_F(ProjectZipTest, RoundTripThroughTheWorkersUnpacker) {
  write_file(project() / "shot.blend", std::string(70000, 's'));
  // 2 << 20 is 2 MiB, so one stored entry is much larger than the rest.
  write_file(project() / "assets" / "001" / "frame_0001.png", std::string(2 << 20, 'f'));
  write_file(project() / "assets" / "002" / "Ünï.exr", "exr");
  write_file(project() / "assets" / "002" / "empty.bin", "");
  ASSERT_TRUE(zip_project(project(), archive()));
  expect_plain_entries(read_file(archive()));
  const fs::path unpacked = dir_.path() / "unpacked";
  auto status = unpack_project(archive(), unpacked, kWorkerProjectCap);
  ASSERT_TRUE(status) << status.error();
  for (const char* name : {"shot.blend", "assets/001/frame_0001.png", "assets/002/Ünï.exr", "assets/002/empty.bin"})
    EXPECT_EQ(read_file(unpacked / name), read_file(project() / name)) << name;
}

TEST_F(ProjectZipTest, Failures) {
  EXPECT_FALSE(zip_project(dir_.path() / "absent", archive()));
  write_file(project() / "a.blend", "x");
  auto no_folder = zip_project(project(), dir_.path() / "no" / "such" / "project.zip");
  ASSERT_FALSE(no_folder);
  // The error is the system's own text for a missing folder, with nothing added.
  EXPECT_EQ(no_folder.error(), std::strerror(ENOENT));
}

TEST_F(ProjectZipTest, FileOfFourGigabytesFails) {
  fs::create_directories(project());
  const fs::path large = project() / "huge.bin";
  {
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 4294967295 bytes, one short of 4 GiB. It is the highest value of a 32-bit size field, which
    // ZIP reserves as the mark for Zip64, so this size is already refused.
    ASSERT_EQ(::ftruncate(fd, 0xFFFFFFFFll), 0);  // sparse: no disk used
    ::close(fd);
  }
  auto zipped = zip_project(project(), archive());
  ASSERT_FALSE(zipped);
  EXPECT_EQ(zipped.error(), "Large file option has not been set");
}

TEST(ProjectZipStoredTest, StoredExtensions) {
  for (const char* name : {"a.mp4", "a.MOV", "a.mkv", "a.avi", "a.webm", "a.png", "a.jpg", "a.JPEG", "a.exr",
                           "a.zip", "x.tar.gz", "a.zst"})
    EXPECT_TRUE(is_stored_in_zip(name)) << name;
  // Only the part after the last dot counts, so "a.png.txt" is a text file. A name without a dot,
  // with only a leading dot or with nothing after the dot has no extension to match.
  for (const char* name : {".png", "png", "a.blend", "a.gif", "a.tif", "a.png.txt", "a."})
    EXPECT_FALSE(is_stored_in_zip(name)) << name;
}

}  // namespace
}  // namespace corvane
