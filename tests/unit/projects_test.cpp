/*
 * Checks the rule for project-relative paths and the unpacking of project ZIPs into a target
 * folder under a byte cap. Most unpack tests take one route: build an archive with libarchive,
 * Python's zipfile or RawZip, sometimes alter its bytes, write it to zip_, unpack it into target_,
 * then compare the error text and the files on disk. Tests that unpack more than once clear
 * target_ in between, since files left by an earlier round would otherwise pass for fresh output.
 */
#include "shared/projects.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/raw_zip.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::RawZip;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(IsSafeRelativePath, AcceptsPlainRelativePaths) {
  // The 400-character name is the longest length accepted, against 401 in the refused list. Spaces
  // and dots are allowed inside a segment, and so are letters beyond ASCII.
  const std::vector<std::string> accepted = {
      "scene.blend", "assets/001/tex.png", std::string(400, 'a'), "textures/sommerwiese_ä/β.png",
      "a b/c-d_e.f", "name.with.dots.png",
  };
  for (const auto& path : accepted) EXPECT_TRUE(is_safe_relative_path(path)) << path;
}

TEST(IsSafeRelativePath, RefusesAnythingThatCouldLeaveTheFolder) {
  // The dot and space rules hold for each segment, not just for the end of the path: "tex./a.png"
  // is refused like "a.png.". "a//b.png" and "dir/" are refused for an empty segment, in the
  // middle and at the end.
  const std::vector<std::string> refused = {
      "",
      std::string(401, 'a'),
      "/abs.png",
      "a//b.png",
      "dir/",
      "./a.png",
      "a/./b.png",
      "..",
      "../up.png",
      "a/../b.png",
      "tex./a.png",
      "tex /a.png",
      "a.png.",
      "a.png ",
      "a\\b.png",
      "C:/x.png",
      "a|b.png",
      "a\tb.png",
      std::string("a\nb.png"),
      std::string("a\x01.png"),
      "a<b",
      "a>b",
      "a\"b",
      "a?b",
      "a*b",
  };
  for (const auto& path : refused) EXPECT_FALSE(is_safe_relative_path(path)) << path;
}

// Writes ZIP archives the way a pool would hand them out.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path, bool stored = false)
      : writer_(archive_write_new(), archive_write_free) {
    // The order matters to libarchive: the format comes first, because the compression option is
    // addressed to it, and both have to be set before the file is opened.
    archive_write_set_format_zip(writer_.get());
    if (stored) archive_write_set_format_option(writer_.get(), "zip", "compression", "store");
    archive_write_open_filename(writer_.get(), path.c_str());
  }
  // Returns the writer so that entries can be chained on a temporary. Entries land in the archive
  // in call order, which the tests for replaced entries and for the cap depend on.
  ZipWriter& file(const std::string& name, const std::string& data) {
    return entry(name, AE_IFREG | 0644, data);
  }
  ZipWriter& folder(const std::string& name) { return entry(name, AE_IFDIR | 0755, ""); }
  ZipWriter& symlink(const std::string& name, const std::string& target) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFLNK | 0777);
    // The target travels in the entry's header information, so no data call follows as it does for
    // a regular file.
    archive_entry_set_symlink(e.get(), target.c_str());
    archive_write_header(writer_.get(), e.get());
    return *this;
  }
  // Finishes the archive by writing its central directory. It returns nothing, so it can only end
  // a chain.
  void close() { archive_write_close(writer_.get()); }

 private:
  ZipWriter& entry(const std::string& name, unsigned mode, const std::string& data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), mode);
    // The size has to be set before the header is written, because libarchive takes the entry's
    // length from it and accepts no data beyond it.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(writer_.get(), e.get());
    if (!data.empty()) archive_write_data(writer_.get(), data.data(), data.size());
    return *this;
  }
  // Owns the libarchive handle and frees it with archive_write_free when the writer goes, usually
  // at the end of the chained statement.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer_;
};

// Writes the entries with Python's zipfile, a ZIP writer other than the
// pool's, which keeps every name's bytes (flagging those beyond ASCII as
// UTF-8). With `zip64`, offsets, sizes and the end record take their Zip64
// forms wherever the format allows them.
void python_zip(const fs::path& zip,
                const std::vector<std::pair<std::string, std::string>>& entries,
                bool zip64 = false) {
  // Starts as an array rather than null, so that no entries dump as "[]". A null would dump as
  // "null", over which the script could not loop, and the test of an archive without entries needs
  // that case.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, data] : entries) list.push_back({name, data});
  const fs::path listing = zip.string() + ".json";
  // The entries go through a file, so their names and data need no shell quoting. They must be
  // valid UTF-8, as dump() throws on anything else.
  write_file(listing, list.dump());
  // The shell passes the script on untouched because it stands in single quotes, so the Python
  // code may use double quotes only. Setting both limits to 0 makes zipfile treat ordinary sizes
  // and counts as too large for the plain fields, which brings out the Zip64 forms.
  const std::string command =
      "python3 -c 'import json,sys,zipfile\n"
      "if sys.argv[3] == \"1\": zipfile.ZIP64_LIMIT = zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
      "with zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "  [z.writestr(n, d) for n, d in json.load(open(sys.argv[1], encoding=\"utf-8\"))]' '" +
      listing.string() + "' '" + zip.string() + "' " + (zip64 ? "1" : "0");
  // A fatal assertion needs a function returning void, and it leaves this helper only: the calling
  // test is marked as failed but runs on.
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::remove(listing);
}

// Every file below the folder by its "/"-separated path, with its contents.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  // Folders are passed over, so an empty one has to be checked separately. The iterator throws if
  // the folder does not exist, which is why callers check the unpack result first.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
  return files;
}

// "café.png" with the accent as its own code point (as macOS writes names) and
// with the composed letter.
const std::string kDecomposed = "cafe\xCC\x81.png";
// The two spellings look alike but differ in bytes, ten for the decomposed name and nine for this
// one, so they are separate keys in a map and separate files where the file system keeps bytes.
const std::string kComposed = "caf\xC3\xA9.png";

// dir_ must stay the first member, since the other two are initialised from it. The fixture does
// not create "out" or "project", so unpacking has to make the parent folder as well as the target.
class Unpack : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path zip_ = dir_.path() / "project.zip";
  fs::path target_ = dir_.path() / "out" / "project";
};

TEST_F(Unpack, WritesFilesAndFoldersBelowTheTarget) {
  // "textures/wood/" has no entry of its own, so the folder must be made for the file in it, while
  // "empty/" appears only if folder entries are honoured.
  ZipWriter(zip_)
      .file("scene.blend", "BLENDER scene")
      .folder("textures/")
      .file("textures/wood/oak.png", "png bytes")
      .folder("empty/")
      .close();
  ASSERT_TRUE(unpack_project(zip_, target_, 1000).ok());
  EXPECT_EQ(read_file(target_ / "scene.blend"), "BLENDER scene");
  EXPECT_EQ(read_file(target_ / "textures" / "wood" / "oak.png"), "png bytes");
  EXPECT_TRUE(fs::is_directory(target_ / "empty"));
}

TEST_F(Unpack, RefusesUnsafeEntriesByName) {
  struct Case {
    std::string entry;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"../escape.png", "../escape.png"},
      {"textures/../../escape.png", "textures/../../escape.png"},
      {"/etc/escape", "/etc/escape"},
      {"C:/escape.png", "C:/escape.png"},
      // A back-slash is refused as stored, never read as a separator.
      {"a\\..\\escape.png", "a\\..\\escape.png"},
  };
  for (const auto& c : cases) {
    fs::remove_all(target_);
    ZipWriter(zip_).file("scene.blend", "ok").file(c.entry, "bad").close();
    const auto result = unpack_project(zip_, target_, 1000);
    ASSERT_FALSE(result.ok()) << c.entry;
    EXPECT_EQ(result.error(), "unsafe file in project: " + c.shown);
    // From out/project, both "../escape.png" and "textures/../../escape.png" would land in
    // out/escape.png. The next check looks one level higher still.
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "escape.png"));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.png"));
  }
}

TEST_F(Unpack, RefusesSymbolicLinksEvenWithASafeName) {
  ZipWriter(zip_).file("scene.blend", "ok").symlink("textures/link.png", "/etc/passwd").close();
  auto result = unpack_project(zip_, target_, 1000);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "unsafe file in project: textures/link.png");
  // symlink_status looks at the link itself. A plain exists() follows it and would report a link
  // with a missing target as absent, hiding one that had been created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "textures" / "link.png")));

  // Named by its stored bytes, also where the general reader composes them.
  fs::remove_all(target_);
  // The last value is the Unix mode: 0120000 marks a symbolic link and 0777 its permissions. The
  // link's target is the entry's data.
  write_file(zip_, RawZip({{"scene.blend", "ok"}, {"textures/" + kDecomposed, "/etc/passwd", "", "", 0120777}})
                       .bytes());
  result = unpack_project(zip_, target_, 1000);
  EXPECT_EQ(result.error(), "unsafe file in project: textures/" + kDecomposed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "textures" / kDecomposed)));

  // A compressed target, which the general reader reads on past, beyond the
  // entries that follow it.
  for (const bool compressed : {false, true}) {
    fs::remove_all(target_);
    // A Unix mode sits in the upper 16 bits of external_attr and counts as one when create_system
    // is 3, hence the shift. The compression method is set on the ZipInfo too, because writestr
    // takes it from there. The fixed seed gives the same 400-letter target on every run.
    const std::string command =
        "python3 -c 'import random,sys,zipfile\n"
        "method = zipfile.ZIP_DEFLATED if sys.argv[2] == \"1\" else zipfile.ZIP_STORED\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", method) as z:\n"
        "  z.writestr(\"scene.blend\", \"ok\")\n"
        "  link = zipfile.ZipInfo(\"textures/link.png\")\n"
        "  link.create_system, link.external_attr, link.compress_type = 3, 0o120777 << 16, method\n"
        "  random.seed(1)\n"
        "  z.writestr(link, \"\".join(random.choice(\"abcdefghij/\") for _ in range(400)))\n"
        "  [z.writestr(n, \"data\") for n in (\"a.png\", \"b.png\", \"c.png\")]' '" +
        zip_.string() + "' " + (compressed ? "1" : "0");
    ASSERT_EQ(std::system(command.c_str()), 0);
    result = unpack_project(zip_, target_, 1000);
    EXPECT_EQ(result.error(), "unsafe file in project: textures/link.png") << compressed;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "textures" / "link.png")));
  }
}

TEST_F(Unpack, EnforcesTheCapOverTheWholeArchiveAsDataArrives) {
  // The two files make exactly 1000 bytes together, so a cap of 1000 passes and 999 fails. Neither
  // file exceeds the cap alone, which shows that the count runs across entries.
  const std::string first(600, 'a');
  const std::string second(400, 'b');
  ZipWriter(zip_).file("a.bin", first).file("b.bin", second).close();
  EXPECT_TRUE(unpack_project(zip_, target_, 1000).ok());

  fs::remove_all(target_);
  const auto result = unpack_project(zip_, target_, 999);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "project unpacks to more than allowed");
  // A failed run leaves behind what it had written: a.bin whole, and b.bin begun but shorter than
  // its 400 bytes. file_size throws if b.bin is missing, so it must have been created.
  EXPECT_EQ(read_file(target_ / "a.bin"), first);
  EXPECT_LT(fs::file_size(target_ / "b.bin"), second.size());
}

TEST_F(Unpack, StopsALargeEntryAtThePieceThatPassesTheCap) {
  const std::uint64_t mib = 1 << 20;
  ZipWriter(zip_).file("big.bin", std::string(3 * mib, 'x')).close();
  const auto result = unpack_project(zip_, target_, mib + mib / 2);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "project unpacks to more than allowed");
  // With 3 MiB of data and a cap of 1.5 MiB, the file may hold up to 1,572,864 bytes. The piece
  // that would pass the cap must therefore be refused before it is written, not after.
  EXPECT_LE(fs::file_size(target_ / "big.bin"), mib + mib / 2);
}

TEST_F(Unpack, ALaterEntryReplacesAnEarlierOneAndBothCount) {
  ZipWriter(zip_).file("tex.png", "first version").file("tex.png", "second").close();
  // "first version" is 13 bytes and "second" 6, so both together need 19, although only 6 remain
  // on disk. The cap of 18 below fails for that reason.
  ASSERT_TRUE(unpack_project(zip_, target_, 19).ok());
  EXPECT_EQ(read_file(target_ / "tex.png"), "second");

  fs::remove_all(target_);
  EXPECT_EQ(unpack_project(zip_, target_, 18).error(), "project unpacks to more than allowed");
}

TEST_F(Unpack, ReadsNamesWithoutTheUtf8FlagAsCodePage437) {
  ZipWriter(zip_).file("@caf.png", "x").file("grün/ß.png", "y").close();
  // Turn the ASCII name into the code page 437 byte of "é" (0x82).
  auto bytes = read_file(zip_);
  // The name stands in the local header and again in the central directory, and both copies must
  // change alike. Swapping one byte for one keeps the lengths and offsets valid, and each changed
  // copy no longer matches, so the loop ends.
  for (auto at = bytes.find("@caf.png"); at != std::string::npos; at = bytes.find("@caf.png"))
    bytes[at] = '\x82';
  write_file(zip_, bytes);

  ASSERT_TRUE(unpack_project(zip_, target_, 1000).ok());
  // The literal is split because c, a and f are hex digits and would be read as part of the \xA9
  // escape.
  EXPECT_EQ(read_file(target_ / "\xC3\xA9"
                                "caf.png"),
            "x");
  EXPECT_EQ(read_file(target_ / "grün" / "ß.png"), "y");
}

TEST_F(Unpack, AFileThatIsNotAZipFailsBeforeTheTargetExists) {
  write_file(zip_, "this is not a zip archive at all");
  const auto result = unpack_project(zip_, target_, 1000);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(Unpack, AMissingArchiveGivesTheSystemText) {
  const auto result = unpack_project(dir_.path() / "missing.zip", target_, 1000);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST_F(Unpack, DamagedDataIsAReadError) {
  // Stored data keeps the run of letters readable in the file, so it can be found and altered;
  // compressed data would not contain it. The cap is far above 5000 bytes, so it cannot be what
  // fails.
  ZipWriter(zip_, /*stored=*/true).file("a.bin", std::string(5000, 'a')).close();
  auto bytes = read_file(zip_);
  // Flip data bytes inside the entry: its CRC no longer matches.
  const auto data = bytes.find(std::string(50, 'a'));
  ASSERT_NE(data, std::string::npos);
  bytes[data + 10] = 'b';
  write_file(zip_, bytes);
  const auto result = unpack_project(zip_, target_, 100000);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
}

TEST_F(Unpack, WritesEveryNameUnderItsStoredBytes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"both forms of one name", {{kDecomposed, "decomposed"}, {kComposed, "composed"}}},
      {"the decomposed form alone", {{"scene.blend", "BLENDER"}, {"textures/" + kDecomposed, "d"}}},
      {"a decomposed folder", {{"cafe\xCC\x81/" + kComposed, "inside"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(target_);
    python_zip(zip_, c.entries);
    const auto result = unpack_project(zip_, target_, 1000);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    // Keys compare by bytes, so both spellings of the name stay two entries. An unpacker that
    // composed names would leave one file, or one under another name, and the maps would differ.
    const std::map<std::string, std::string> expected(c.entries.begin(), c.entries.end());
    EXPECT_EQ(files_below(target_), expected) << c.what;
  }
}

TEST_F(Unpack, ReadsWhatOtherZipWritersMake) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"scene.blend", "BLENDER scene"},
      {"textures/" + kDecomposed, "d"},
      {"textures/" + kComposed, "c"}};
  const std::map<std::string, std::string> expected(entries.begin(), entries.end());

  python_zip(zip_, entries, /*zip64=*/true);
  auto result = unpack_project(zip_, target_, 10000);
  ASSERT_TRUE(result.ok()) << "Zip64 records: " << result.error();
  EXPECT_EQ(files_below(target_), expected) << "Zip64 records";

  // A self-extracting archive: a program before the ZIP, whose offsets do
  // not count it.
  fs::remove_all(target_);
  python_zip(zip_, entries);
  // The prefix is 17 bytes long, so each offset stored in the archive is 17 too low: the first
  // local header is recorded at 0 but lies at 17. The old contents are read in full before the
  // file is overwritten.
  write_file(zip_, "#!/bin/sh\nexit 0\n" + read_file(zip_));
  result = unpack_project(zip_, target_, 10000);
  ASSERT_TRUE(result.ok()) << "leading bytes: " << result.error();
  EXPECT_EQ(files_below(target_), expected) << "leading bytes";
}

TEST_F(Unpack, AnArchiveWithoutEntriesGivesAnEmptyFolder) {
  python_zip(zip_, {});
  // An end record without a comment is 22 bytes long, so this size proves that no entry was
  // written. Unpacking must still succeed and create the target.
  ASSERT_EQ(read_file(zip_).size(), 22u) << "the end record alone";
  const auto result = unpack_project(zip_, target_, 1000);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(Unpack, RefusesAnEntryWhoseTwoHeadersDisagreeOnItsName) {
  // The name of each entry is stored twice, in the local header before the
  // data and in the central directory; readers differ in which they follow.
  struct Case {
    const char* what;
    bool central;  // which copy is changed
  };
  for (const Case c : {Case{"local header", false}, Case{"central directory", true}}) {
    fs::remove_all(target_);
    python_zip(zip_, {{"scene.blend", "BLENDER"}, {"ab/c.png", "data"}});
    auto bytes = read_file(zip_);
    // Local headers come before the central directory, so the first match is the local copy and
    // the last one the central copy.
    const auto at = c.central ? bytes.rfind("ab/c.png") : bytes.find("ab/c.png");
    ASSERT_NE(at, std::string::npos);
    // Both names are 8 bytes long, so the stated name length and the offsets stay right and the
    // disagreement is the only thing wrong. Followed, the new name would lead to c.png beside the
    // target.
    bytes.replace(at, 8, "../c.png");
    write_file(zip_, bytes);
    const auto result = unpack_project(zip_, target_, 1000);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_TRUE(result.error().starts_with("unsafe file in project: "))
        << c.what << ": " << result.error();
    EXPECT_FALSE(fs::exists(target_ / "ab" / "c.png")) << c.what;
    EXPECT_FALSE(fs::exists(target_.parent_path() / "c.png")) << c.what;
  }
}

// Damage of every kind is named as damage: the general reader's text where it
// finds the fault, else one that says what is damaged and where, never a
// refusal of an entry's name.
TEST_F(Unpack, DamageIsReportedAsDamageNeverAsAnUnsafeName) {
  struct Case {
    const char* what;
    std::function<void(RawZip&)> damage;
    std::string error;  // empty: any damage text
  };
  // The records run from the first one up to the end record, so the difference is the directory's
  // true size, which two cases then misstate by 10 bytes either way.
  const auto directory_size = [](RawZip& zip) { return zip.end_at() - zip.record_at(0); };
  // In a central record, the four bytes at 42 hold the offset of the local header; in the end
  // record, the four at 12 hold the directory's size. Each case changes one place in a freshly
  // built archive.
  const std::vector<Case> cases = {
      {"the second local header's signature",
       [](RawZip& zip) { zip.bytes()[zip.local_at(1)] = 'X'; }, "Damaged Zip archive"},
      {"a record whose local header lies past the end of the file",
       [](RawZip& zip) { zip.set(zip.record_at(1) + 42, 4, zip.bytes().size() + 1000); }, ""},
      {"a directory stated larger than its records",
       [&](RawZip& zip) { zip.set(zip.end_at() + 12, 4, directory_size(zip) + 10); }, ""},
      {"a directory stated smaller than its records",
       [&](RawZip& zip) { zip.set(zip.end_at() + 12, 4, directory_size(zip) - 10); }, ""},
      {"the second record's signature",
       [](RawZip& zip) { zip.bytes()[zip.record_at(1)] = 'X'; }, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(target_);
    RawZip zip({{"one.txt", "first"}, {"two.txt", "second"}});
    c.damage(zip);
    write_file(zip_, zip.bytes());
    const auto result = unpack_project(zip_, target_, 1000);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_FALSE(result.error().empty()) << c.what;
    EXPECT_FALSE(result.error().starts_with("unsafe file in project")) << c.what << ": " << result.error();
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }

  // What stands before the damage still unpacks, as the general reader has it.
  fs::remove_all(target_);
  RawZip zip({{"one.txt", "first"}, {"two.txt", "second"}});
  zip.bytes()[zip.local_at(1)] = 'X';
  write_file(zip_, zip.bytes());
  EXPECT_FALSE(unpack_project(zip_, target_, 1000).ok());
  EXPECT_EQ(files_below(target_), (std::map<std::string, std::string>{{"one.txt", "first"}}));
}

// The size an end record states for the directory is the file's to claim;
// believing it before reading the records let a small upload cost every
// worker that much memory.
TEST_F(Unpack, AForgedDirectorySizeCostsNoMemoryByItself) {
  constexpr std::uint64_t kStated = 400ull << 20;
  {
    // A central record's signature, a hole of the stated size (sparse, so it
    // takes no disk), and an end record that claims it all.
    RawZip end({});
    // The two-byte fields at 8 and 10 are the entry counts, for this disk and in total, and both
    // must claim one record to go with the stated size. 400 MiB still fits the four-byte size
    // field, so no Zip64 record is needed.
    end.set(end.end_at() + 8, 2, 1);
    end.set(end.end_at() + 10, 2, 1);
    end.set(end.end_at() + 12, 4, kStated);
    write_file(zip_, "PK\x01\x02");
    // Growing the file leaves a hole read as zeros after the signature. The end record is then
    // appended at exactly the stated size, so the claim agrees with the file's length.
    fs::resize_file(zip_, kStated);
    std::FILE* file = std::fopen(zip_.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(end.bytes().data(), 1, end.bytes().size(), file), end.bytes().size());
    std::fclose(file);
  }

  // Unpacked in a child, so that its peak memory is its own.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_ends[0]);
    const auto result = unpack_project(zip_, target_, kWorkerProjectCap);
    const std::string told = result.ok() ? "unpacked" : result.error();
    // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    if (write(pipe_ends[1], told.data(), told.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must drop its own copy of the write end. With it open, read would never report the
  // end of the data and the loop below would hang.
  close(pipe_ends[1]);
  std::string told;
  char piece[256];
  for (ssize_t got; (got = read(pipe_ends[0], piece, sizeof piece)) > 0;) told.append(piece, got);
  close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  // Waiting comes after the pipe is drained, so the child cannot block on a full pipe. wait4
  // reports the usage of this one child, where getrusage would cover every child waited for, the
  // Python runs included.
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  // This has to hold before the checks below mean anything: a child that crashed would send no
  // text, and an empty text passes both of them.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Linux gives ru_maxrss in KiB, hence the factor. The limit below is a quarter of the stated
  // size, 100 MiB.
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, kStated / 4) << "peak " << (peak >> 20) << " MiB for a directory stated at "
                               << (kStated >> 20) << " MiB";
  EXPECT_NE(told, "unpacked");
  EXPECT_FALSE(told.starts_with("unsafe file in project")) << told;
}

TEST_F(Unpack, ReadsLargeDirectoriesWhole) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Entry 3999 becomes set_39/texture_3999.png, with 100 files to a folder. The contents come to
  // 14,890 bytes, well under the 1 MiB cap, while the fixed 46 bytes of each record alone make a
  // directory of 184,000 bytes.
  for (int i = 0; i < 4000; ++i)
    entries.push_back({"set_" + std::to_string(i / 100) + "/texture_" + std::to_string(i) + ".png",
                       std::to_string(i)});
  const std::map<std::string, std::string> expected(entries.begin(), entries.end());
  for (const bool zip64 : {false, true}) {
    fs::remove_all(target_);
    python_zip(zip_, entries, zip64);
    const auto result = unpack_project(zip_, target_, 1 << 20);
    ASSERT_TRUE(result.ok()) << (zip64 ? "Zip64: " : "") << result.error();
    EXPECT_EQ(files_below(target_), expected) << (zip64 ? "Zip64" : "plain");
  }

  // Records as long as the format allows, each longer than any one read.
  std::string extra = std::string("\xFE\xCA", 2) + std::string("\xF4\xFD", 2) + std::string(0xFDF4, 'e');
  // The extra field above opens with a two-byte id and a little-endian length: F4 FD is 0xFDF4,
  // matching the 65,012 bytes that follow. The length has to agree for the field to be well
  // formed.
  std::vector<RawZip::Entry> long_records;
  std::map<std::string, std::string> long_expected;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "long/" + std::string(200, 'a' + i) + ".png";
    long_records.push_back({name, "data " + std::to_string(i), extra, std::string(0xFFFF, 'c')});
    long_expected[name] = "data " + std::to_string(i);
  }
  fs::remove_all(target_);
  write_file(zip_, RawZip(long_records).bytes());
  // The three files hold 18 bytes in all, so a cap of 1000 passes only if the long extra fields
  // and the other record bytes are not counted.
  const auto result = unpack_project(zip_, target_, 1000);
  ASSERT_TRUE(result.ok()) << "long records: " << result.error();
  EXPECT_EQ(files_below(target_), long_expected) << "long records";
}

}  // namespace
}  // namespace corvane
