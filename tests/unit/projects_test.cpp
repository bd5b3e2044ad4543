#include "shared/projects.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(IsSafeRelativePath, AcceptsPlainRelativePaths) {
  const std::vector<std::string> accepted = {
      "scene.blend", "assets/001/tex.png", std::string(400, 'a'), "textures/sommerwiese_ä/β.png",
      "a b/c-d_e.f", "name.with.dots.png",
  };
  for (const auto& path : accepted) EXPECT_TRUE(is_safe_relative_path(path)) << path;
}

TEST(IsSafeRelativePath, RefusesAnythingThatCouldLeaveTheFolder) {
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
    archive_write_set_format_zip(writer_.get());
    if (stored) archive_write_set_format_option(writer_.get(), "zip", "compression", "store");
    archive_write_open_filename(writer_.get(), path.c_str());
  }
  ZipWriter& file(const std::string& name, const std::string& data) {
    return entry(name, AE_IFREG | 0644, data);
  }
  ZipWriter& folder(const std::string& name) { return entry(name, AE_IFDIR | 0755, ""); }
  ZipWriter& symlink(const std::string& name, const std::string& target) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), AE_IFLNK | 0777);
    archive_entry_set_symlink(e.get(), target.c_str());
    archive_write_header(writer_.get(), e.get());
    return *this;
  }
  void close() { archive_write_close(writer_.get()); }

 private:
  ZipWriter& entry(const std::string& name, unsigned mode, const std::string& data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), mode);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(writer_.get(), e.get());
    if (!data.empty()) archive_write_data(writer_.get(), data.data(), data.size());
    return *this;
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer_;
};

// Writes the entries with Python's zipfile, a ZIP writer other than the
// pool's, which keeps every name's bytes (flagging those beyond ASCII as
// UTF-8). With `zip64`, offsets, sizes and the end record take their Zip64
// forms wherever the format allows them.
void python_zip(const fs::path& zip,
                const std::vector<std::pair<std::string, std::string>>& entries,
                bool zip64 = false) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, data] : entries) list.push_back({name, data});
  const fs::path listing = zip.string() + ".json";
  write_file(listing, list.dump());
  const std::string command =
      "python3 -c 'import json,sys,zipfile\n"
      "if sys.argv[3] == \"1\": zipfile.ZIP64_LIMIT = zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
      "with zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "  [z.writestr(n, d) for n, d in json.load(open(sys.argv[1], encoding=\"utf-8\"))]' '" +
      listing.string() + "' '" + zip.string() + "' " + (zip64 ? "1" : "0");
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::remove(listing);
}

// Every file below the folder by its "/"-separated path, with its contents.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
  return files;
}

// "café.png" with the accent as its own code point (as macOS writes names) and
// with the composed letter.
const std::string kDecomposed = "cafe\xCC\x81.png";
const std::string kComposed = "caf\xC3\xA9.png";

class Unpack : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path zip_ = dir_.path() / "project.zip";
  fs::path target_ = dir_.path() / "out" / "project";
};

TEST_F(Unpack, WritesFilesAndFoldersBelowTheTarget) {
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
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "escape.png"));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.png"));
  }
}

TEST_F(Unpack, RefusesSymbolicLinksEvenWithASafeName) {
  ZipWriter(zip_).file("scene.blend", "ok").symlink("textures/link.png", "/etc/passwd").close();
  const auto result = unpack_project(zip_, target_, 1000);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "unsafe file in project: textures/link.png");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "textures" / "link.png")));
}

TEST_F(Unpack, EnforcesTheCapOverTheWholeArchiveAsDataArrives) {
  const std::string first(600, 'a');
  const std::string second(400, 'b');
  ZipWriter(zip_).file("a.bin", first).file("b.bin", second).close();
  EXPECT_TRUE(unpack_project(zip_, target_, 1000).ok());

  fs::remove_all(target_);
  const auto result = unpack_project(zip_, target_, 999);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "project unpacks to more than allowed");
  EXPECT_EQ(read_file(target_ / "a.bin"), first);
  EXPECT_LT(fs::file_size(target_ / "b.bin"), second.size());
}

TEST_F(Unpack, StopsALargeEntryAtThePieceThatPassesTheCap) {
  const std::uint64_t mib = 1 << 20;
  ZipWriter(zip_).file("big.bin", std::string(3 * mib, 'x')).close();
  const auto result = unpack_project(zip_, target_, mib + mib / 2);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "project unpacks to more than allowed");
  EXPECT_LE(fs::file_size(target_ / "big.bin"), mib + mib / 2);
}

TEST_F(Unpack, ALaterEntryReplacesAnEarlierOneAndBothCount) {
  ZipWriter(zip_).file("tex.png", "first version").file("tex.png", "second").close();
  ASSERT_TRUE(unpack_project(zip_, target_, 19).ok());
  EXPECT_EQ(read_file(target_ / "tex.png"), "second");

  fs::remove_all(target_);
  EXPECT_EQ(unpack_project(zip_, target_, 18).error(), "project unpacks to more than allowed");
}

TEST_F(Unpack, ReadsNamesWithoutTheUtf8FlagAsCodePage437) {
  ZipWriter(zip_).file("@caf.png", "x").file("grün/ß.png", "y").close();
  // Turn the ASCII name into the code page 437 byte of "é" (0x82).
  auto bytes = read_file(zip_);
  for (auto at = bytes.find("@caf.png"); at != std::string::npos; at = bytes.find("@caf.png"))
    bytes[at] = '\x82';
  write_file(zip_, bytes);

  ASSERT_TRUE(unpack_project(zip_, target_, 1000).ok());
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
  write_file(zip_, "#!/bin/sh\nexit 0\n" + read_file(zip_));
  result = unpack_project(zip_, target_, 10000);
  ASSERT_TRUE(result.ok()) << "leading bytes: " << result.error();
  EXPECT_EQ(files_below(target_), expected) << "leading bytes";
}

TEST_F(Unpack, AnArchiveWithoutEntriesGivesAnEmptyFolder) {
  python_zip(zip_, {});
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
    const auto at = c.central ? bytes.rfind("ab/c.png") : bytes.find("ab/c.png");
    ASSERT_NE(at, std::string::npos);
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

}  // namespace
}  // namespace corvane
