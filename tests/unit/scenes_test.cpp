/*
 * Tests the handling of cached scenes: telling a Blender file by its first bytes, refreshing a
 * file's time, adding up a folder and evicting old entries. The eviction tests share a fixture
 * that gives each added entry an older time than the one before, so the order of the add calls is
 * the order of age. They then call evict_cache with the entry in use and compare the names that
 * are left. Sizes are counted from the newest entry to the oldest.
 */
#include "worker/scenes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The ull suffix keeps the products below in 64 bits; 30 GiB would not fit in 32.
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(LooksLikeBlend, ReadsTheFirstSevenBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool expected;
  };
  // Texts with NUL bytes are built with an explicit length, because a plain literal would end at
  // the first NUL. The six-byte gzip case has the right start but is still refused: fewer than
  // seven bytes are not enough for any format.
  const std::vector<Case> cases = {
      {"plain scene", "BLENDER-v304REND", true},
      {"exactly the magic", "BLENDER", true},
      {"zstandard frame", std::string("\x28\xB5\x2F\xFD\x00\x00\x00", 7), true},
      {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), true},
      {"gzip shorter than seven bytes", std::string("\x1F\x8B\x08\x00\x00\x00", 6), false},
      {"short magic", "BLENDE", false},
      {"lower case", "blender-v304", false},
      {"a zip", "PK\x03\x04 not a scene", false},
      {"empty", "", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.path() / "scene";
    write_file(file, c.bytes);
    EXPECT_EQ(looks_like_blend(file), c.expected) << c.name;
  }
  // A missing file and a folder both give false rather than an error.
  EXPECT_FALSE(looks_like_blend(dir.path() / "missing.blend"));
  EXPECT_FALSE(looks_like_blend(dir.path()));
}

TEST(TouchFile, MovesOnlyTheLastWriteTimeToNow) {
  TempDir dir;
  const auto file = dir.path() / "a.blend";
  write_file(file, "BLENDER content");
  // Two days back is far outside the one minute allowed below, so the check passes only if the
  // time was really changed.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(file, old_time);

  touch_file(file);

  const auto now = fs::file_time_type::clock::now();
  EXPECT_GT(fs::last_write_time(file), now - std::chrono::minutes(1));
  EXPECT_EQ(testing::read_file(file), "BLENDER content");

  // Touching a missing file must not create it, unlike the shell command of that name.
  touch_file(dir.path() / "missing.blend");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.blend"));
}

TEST(FolderSize, AddsEveryFileBelowTheFolder) {
  TempDir dir;
  // The sizes 10, 200, 0 and 3000 add up to 3210, so a wrong sum shows by its digits which file
  // was left out. The folders themselves add nothing.
  write_file(dir.path() / "a", std::string(10, 'a'));
  fs::create_directories(dir.path() / "sub" / "deeper");
  write_file(dir.path() / "sub" / "b", std::string(200, 'b'));
  write_file(dir.path() / "sub" / "deeper" / ".complete", "");
  write_file(dir.path() / "sub" / "deeper" / "c", std::string(3000, 'c'));
  EXPECT_EQ(folder_size(dir.path()), 3210u);
  EXPECT_EQ(folder_size(dir.path() / "missing"), 0u);
}

// A cache filled with sparse files, so that the real 20 GiB bound is tested
// without writing gigabytes.
class Cache : public ::testing::Test {
 protected:
  // Entries are added newest first; each is one hour older than the last.
  fs::path add_scene(const std::string& name, std::uint64_t size) {
    const auto file = dir_.path() / name;
    // The time is set last because resizing the file would set it to now again.
    write_file(file, "");
    fs::resize_file(file, size);
    fs::last_write_time(file, next_time());
    return file;
  }
  fs::path add_project(const std::string& name, std::uint64_t size, bool complete = true) {
    const auto folder = dir_.path() / name;
    fs::create_directories(folder / "tex");
    write_file(folder / "tex" / "big.png", "");
    fs::resize_file(folder / "tex" / "big.png", size);
    // The marker's time counts, not the folder's.
    fs::last_write_time(folder, fs::file_time_type::clock::now() + std::chrono::hours(100));
    // An unfinished project gets no marker and does not call next_time(), so it does not shift the
    // age of later entries.
    if (complete) {
      write_file(folder / ".complete", "");
      fs::last_write_time(folder / ".complete", next_time());
    }
    return folder;
  }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::file_time_type next_time() {
    // The age grows before it is used: the first entry is one hour old, the second two.
    age_ += std::chrono::hours(1);
    return start_ - age_;
  }

  TempDir dir_;
  fs::file_time_type start_ = fs::file_time_type::clock::now();
  std::chrono::hours age_{0};
};

TEST_F(Cache, KeepsEntriesThatAddUpToExactlyTheBound) {
  // 10 + 6 + 4 GiB is exactly 20, which is still within the bound. The project's marker is empty
  // and adds no bytes.
  const auto newest = add_scene("a.blend", 10 * kGiB);
  add_project("b", 6 * kGiB);
  add_scene("c.blend", 4 * kGiB);
  evict_cache(dir_.path(), newest);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b", "c.blend"}));
}

TEST_F(Cache, OneByteOverTheBoundDeletesTheOldestAlone) {
  const auto newest = add_scene("a.blend", 10 * kGiB);
  add_project("b", 6 * kGiB);
  add_scene("c.blend", 4 * kGiB + 1);
  evict_cache(dir_.path(), newest);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b"}));
}

TEST_F(Cache, DeletesEverythingOlderOncePastTheBoundEvenWhatWouldFit) {
  // a and b make 16 GiB and c would make 24, so c goes. d would fit with its one byte, but is
  // older than the first entry past the bound and goes too.
  const auto newest = add_scene("a.blend", 8 * kGiB);
  add_scene("b.blend", 8 * kGiB);
  add_scene("c.blend", 8 * kGiB);
  add_scene("d.blend", 1);
  evict_cache(dir_.path(), newest);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b.blend"}));
}

TEST_F(Cache, NeverDeletesTheEntryInUse) {
  // The entry in use stays although its 25 GiB alone exceed the bound, and it still counts, so the
  // one-byte entry after it is deleted.
  const auto big = add_project("new", 25 * kGiB);
  add_scene("older.blend", 1);
  evict_cache(dir_.path(), big);
  EXPECT_EQ(left(), (std::vector<std::string>{"new"}));
}

TEST_F(Cache, SkipsTheEntryInUseWhenItIsNotTheNewest) {
  // a and b make 19 GiB, and c brings the sum to 24 but is in use and stays. d would still fit if
  // c were not counted, so its removal shows that c is.
  add_scene("a.blend", 15 * kGiB);
  add_scene("b.blend", 4 * kGiB);
  const auto in_use = add_scene("c.blend", 5 * kGiB);
  add_scene("d.blend", 1);
  evict_cache(dir_.path(), in_use);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b.blend", "c.blend"}));
}

TEST_F(Cache, LeavesDownloadsUnfinishedProjectsAndForeignFilesAloneAndUncounted) {
  // a.blend fills the bound exactly, so counting any other entry would delete something. d.BLEND
  // stays as a foreign file because the ending is compared with its case.
  const auto newest = add_scene("a.blend", 20 * kGiB);
  add_scene("b.part", 30 * kGiB);
  add_scene("c.zip.part", 30 * kGiB);
  add_scene("d.BLEND", 30 * kGiB);
  add_project("e", 30 * kGiB, /*complete=*/false);
  evict_cache(dir_.path(), newest);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b.part", "c.zip.part", "d.BLEND", "e"}));
}

TEST_F(Cache, OrdersProjectsByTheirMarker) {
  // The project's folder looks newest, but its marker is the oldest entry.
  const auto newest = add_scene("a.blend", 12 * kGiB);
  add_scene("b.blend", 8 * kGiB);
  add_project("c", 1);
  evict_cache(dir_.path(), newest);
  EXPECT_EQ(left(), (std::vector<std::string>{"a.blend", "b.blend"}));
}

TEST(EvictCache, AnUnlistableCacheIsNoError) {
  TempDir dir;
  evict_cache(dir.path() / "missing", dir.path() / "missing" / "a.blend");
  SUCCEED();
}

}  // namespace
}  // namespace corvane
