#include "shared/projects.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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
      // The ZIP reader turns back-slashes into separators before the check.
      {"a\\..\\escape.png", "a/../escape.png"},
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

}  // namespace
}  // namespace corvane
