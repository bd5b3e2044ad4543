// The Blender download against a local release site (tests/pool/routes_release.py).
#include "blender/getblender.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "blender/blender.hpp"
#include "foundation/settings.hpp"
#include "shared/shared.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker/blender_download.hpp"

namespace corvane::getblender {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

const std::string kArchive = "blender-4.2.1-linux-x64.tar.xz";

TEST(ListLinks, TakesHrefTargetsWithPrefixAndSuffixInPageOrder) {
  const std::string page =
      "<a href=\"Blender4.2/\">x</a> <a href=\"Blender4.1/\">"
      "<a href=\"blender-4.2.1.sha256\"> <a href=\"Blender4.2/\"> href=\"Blender9.9/";
  EXPECT_THAT(list_links(page, "Blender", "/"),
              ElementsAre("Blender4.2/", "Blender4.1/", "Blender4.2/", "Blender9.9/"));
  EXPECT_THAT(list_links(page, "blender-", ".sha256"), ElementsAre("blender-4.2.1.sha256"));
  EXPECT_TRUE(list_links("no links at all", "Blender", "/").empty());
  EXPECT_TRUE(list_links("<a href=\"Blender\">", "Blender", "/").empty());
}

std::string links(const std::vector<std::string>& targets) {
  std::string page;
  for (const auto& target : targets) page += "<a href=\"" + target + "\">" + target + "</a>\n";
  return page;
}

TEST(NewestRelease, NeedsTwoVersionNumbersAndLaterLinksWinTies) {
  struct Case {
    std::vector<std::string> index;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"Blender4.1/", "Blender4.10/", "Blender4.2/"}, "Blender4.10/"},
      {{"Blender2.79.1/", "Blender2.78/"}, "Blender2.78/"},
      {{"Blender2.79b/", "Blender2.78/"}, "Blender2.79b/"},
      {{"Blender4.2/", "Blender4.02/"}, "Blender4.02/"},
      {{"Blender4.02/", "Blender4.2/"}, "Blender4.2/"},
      {{"Blender5/", "Blender/", "Blender1.2.3/"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newest_release_link(links(c.index)), c.expected) << links(c.index);
}

TEST(NewestArchive, ComparesEveryNumberOfTheFileName) {
  EXPECT_EQ(
      newest_archive_link(links({"blender-4.2.0-linux-x64.tar.xz", "blender-4.2.1-windows-x64.zip",
                                 "blender-4.2.1-linux-x64.tar.xz", "blender-4.2.1.sha256"})),
      "blender-4.2.1-linux-x64.tar.xz");
  EXPECT_EQ(newest_archive_link(
                links({"blender-4.2.10-linux-x64.tar.xz", "blender-4.2.9-linux-x64.tar.xz"})),
            "blender-4.2.10-linux-x64.tar.xz");
  // The 64 of x64 counts like any other number.
  EXPECT_EQ(newest_archive_link(
                links({"blender-4.2.1-linux-x64.tar.xz", "blender-4.2.1.1-linux-x64.tar.xz"})),
            "blender-4.2.1-linux-x64.tar.xz");
  EXPECT_EQ(newest_archive_link(links({"blender-4.2.1-windows-x64.zip"})), std::nullopt);
  EXPECT_EQ(archive_version("blender-4.2.1-linux-x64.tar.xz"), "4.2.1");
  EXPECT_EQ(archive_version("blender-blender-4.2-linux-x64.tar.xz-linux-x64.tar.xz"), "4.2");
}

TEST(ExpectedChecksum, TakesTheFirstLineNamingTheFileAfterTwoBlanks) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"aaa  other.zip\r\nbbb  " + kArchive + "\r\nccc  " + kArchive + "\r\n", "bbb"},
      {"ddd   " + kArchive + "  \n", "ddd"},
      {"  eee  " + kArchive + "\n", std::nullopt},  // the first two blanks come first
      {"eee " + kArchive + "\n", std::nullopt},
      {"fff  " + kArchive + ".part\n", std::nullopt},
      {"no gap\nggg  " + kArchive, "ggg"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_checksum(c.text, kArchive), c.expected) << c.text;
}

// Whatever is left in the blender folder, by name.
std::vector<std::string> leftovers() {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(blender_dir(), error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Download : public testing::PoolSuite {
 protected:
  std::string index_url() { return pool().url() + "/release/"; }
  void site(const nlohmann::json& setup) { pool().call("release", setup); }

  Result<fs::path> download() {
    progress.clear();
    return download_newest_blender([this](const std::string& text) { progress.push_back(text); },
                                   index_url());
  }

  void fake_install(const std::string& version) {
    fs::create_directories(blender_dir() / version);
    testing::write_file(blender_dir() / version / "blender", "#!/bin/sh\n");
  }

  TempDir data;
  ScopedEnv home{"CORVANE_DESKTOP_HOME", data.path().c_str()};
  std::vector<std::string> progress;
};

TEST_F(Download, InstallsTheNewestReleaseAndRemovesOlderDownloads) {
  fake_install("4.1.0");
  fake_install("3.6");
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, blender_dir() / "4.2.1" / "blender");
  EXPECT_THAT(leftovers(), ElementsAre("4.2.1"));

  // The fake program came out runnable, its internal link intact.
  EXPECT_EQ(probe_blender_version(*installed).value(), "Blender 4.2.1");
  EXPECT_EQ(fs::read_symlink(blender_dir() / "4.2.1/lib/libfake.so"), "libfake.so.1");
  struct stat info;
  ASSERT_EQ(::stat(installed->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "Looking for the newest Blender\u2026");
  EXPECT_EQ(progress[1].rfind("Downloading Blender 4.2.1: ", 0), 0u) << progress[1];
  EXPECT_EQ(progress.back(), "Unpacking Blender 4.2.1\u2026");

  std::vector<std::string> paths;
  for (const auto& request : pool().requests()) paths.push_back(request["path"]);
  EXPECT_THAT(paths, ElementsAre("/release/", "/release/Blender4.2/",
                                 "/release/Blender4.2/blender-4.2.1.sha256",
                                 "/release/Blender4.2/" + kArchive));
}

TEST_F(Download, ReportsWholePercentagesOncePerChange) {
  site({{"padding", 3 * 1048576 + 5000}});
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error();
  std::vector<int> percents;
  for (const auto& text : progress) {
    if (text.rfind("Downloading Blender 4.2.1: ", 0) != 0) continue;
    EXPECT_THAT(text, EndsWith("% of 3 MB"));
    percents.push_back(std::stoi(text.substr(std::string("Downloading Blender 4.2.1: ").size())));
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
  EXPECT_EQ(percents.back(), 100);
}

TEST_F(Download, WithoutContentLengthShowsZeroOfZeroOnce) {
  site({{"no_length", true}, {"padding", 2 * 1048576}});
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_THAT(progress, ElementsAre("Looking for the newest Blender\u2026",
                                    "Downloading Blender 4.2.1: 0% of 0 MB",
                                    "Unpacking Blender 4.2.1\u2026"));
}

TEST_F(Download, FollowsARedirectToTheArchive) {
  site({{"redirect", true}});
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(pool().requests_to("GET", "/release-store/Blender4.2/" + kArchive).size(), 1u);
}

TEST_F(Download, AnInstalledNewestVersionIsReturnedWithoutDownloading) {
  fake_install("4.2.1");
  fake_install("3.0");
  auto installed = download();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, blender_dir() / "4.2.1" / "blender");
  EXPECT_THAT(leftovers(), ElementsAre("3.0", "4.2.1"));
  EXPECT_EQ(pool().requests().size(), 3u);
  EXPECT_TRUE(pool().requests_to("GET", "/release/Blender4.2/" + kArchive).empty());
}

TEST_F(Download, RefusesBadSitesAndArchivesLeavingNothingHalfInstalled) {
  struct Case {
    const char* what;
    nlohmann::json setup;
    std::string message;
    std::vector<std::string> left;  // in the blender folder afterwards
  };
  const std::vector<std::string> none;
  const std::vector<Case> cases = {
      {"empty index",
       {{"index", nlohmann::json::array()}},
       "the Blender release site lists no Blender releases",
       none},
      {"three numbers only",
       {{"index", {"Blender2.79.1/"}}},
       "the Blender release site lists no Blender releases",
       none},
      {"no Linux archive",
       {{"files", {"blender-4.2.1-windows-x64.zip", "blender-4.2.1.sha256"}}},
       "no Linux download for the newest Blender yet",
       none},
      {"unusable version",
       {{"files", {"blender-..-linux-x64.tar.xz"}}},
       "the Blender release site offers a download with an unusable name: "
       "blender-..-linux-x64.tar.xz",
       none},
      {"no checksum line",
       {{"checksum", "missing"}},
       "the Blender release site lists no checksum for " + kArchive,
       none},
      {"one blank",
       {{"checksum", "one_blank"}},
       "the Blender release site lists no checksum for " + kArchive,
       none},
      {"wrong checksum",
       {{"checksum", "bad"}},
       "the Blender download was damaged (checksum mismatch): try again",
       {}},
      {"upper-case checksum",
       {{"checksum", "upper"}},
       "the Blender download was damaged (checksum mismatch): try again",
       {}},
      {"dot-dot entry", {{"archive", "dotdot"}}, "unsafe file name in the Blender download", {}},
      {"absolute entry", {{"archive", "absolute"}}, "unsafe file name in the Blender download", {}},
      {"link outside",
       {{"archive", "link_outside"}},
       "unsafe file name in the Blender download",
       {}},
      {"link through a link",
       {{"archive", "link_through_link"}},
       "unsafe file name in the Blender download",
       {}},
      {"write through a link",
       {{"archive", "write_through_link"}},
       "unsafe file name in the Blender download",
       {}},
      {"no blender inside",
       {{"archive", "no_blender"}},
       "the download has no blender",
       {"unpacking-4.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(blender_dir());
    site(c.setup);
    auto installed = download();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.message);
    EXPECT_EQ(leftovers(), c.left);
  }
  EXPECT_FALSE(fs::exists(data.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/corvane-release-absolute.txt"));
}

TEST_F(Download, NamesTheSiteForRequestFailures) {
  struct Case {
    const char* what;
    nlohmann::json fault;
    std::string prefix;
  };
  const Case cases[] = {
      {"index answers 500",
       {{"path", "^/release/$"}, {"status", 500}},
       "can't fetch from the Blender release site: HTTP 500"},
      {"checksum answers 404",
       {{"path", "sha256$"}, {"status", 404}},
       "can't fetch from the Blender release site: HTTP 404"},
      {"archive answers 404",
       {{"path", "tar.xz$"}, {"status", 404}},
       "can't fetch from the Blender release site: HTTP 404"},
      {"archive cut off", {{"path", "tar.xz$"}, {"cut", true}}, "download interrupted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pool().reset();
    site({{"padding", 200000}});
    pool().fault(c.fault);
    auto installed = download();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), StartsWith(c.prefix));
    EXPECT_FALSE(fs::exists(blender_dir() / "4.2.1"));
  }
}

TEST_F(Download, PagesMustBeUtf8TextOfAtMostTenMiB) {
  site({{"index_raw", "<a href=\"Blender4.2/\">\xC3\xBF</a>"}});  // sent as the byte 0xFF
  auto bad = download();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the answer is not valid UTF-8 text");

  site({{"index_raw", std::string(10485761, 'x')}});
  auto big = download();
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error(), Not(HasSubstr("release site")));
  EXPECT_THAT(big.error(), HasSubstr("10485760"));
}

TEST_F(Download, AFolderInTheWayOfTheVersionStopsTheInstall) {
  fs::create_directories(blender_dir() / "4.2.1");
  auto installed = download();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_THAT(leftovers(), ElementsAre("4.2.1", "unpacking-4.2.1"));
}

// Writes tar.xz archives as a release site could serve them.
class TarWriter {
 public:
  explicit TarWriter(const fs::path& path) : writer_(archive_write_new(), archive_write_free) {
    archive_write_add_filter_xz(writer_.get());
    archive_write_set_format_pax_restricted(writer_.get());
    archive_write_open_filename(writer_.get(), path.c_str());
  }
  TarWriter& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    auto e = entry(name, AE_IFREG | mode);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(writer_.get(), e.get());
    archive_write_data(writer_.get(), data.data(), data.size());
    return *this;
  }
  TarWriter& folder(const std::string& name) {
    archive_write_header(writer_.get(), entry(name, AE_IFDIR | 0755).get());
    return *this;
  }
  TarWriter& symlink(const std::string& name, const std::string& target) {
    auto e = entry(name, AE_IFLNK | 0777);
    archive_entry_set_symlink(e.get(), target.c_str());
    archive_write_header(writer_.get(), e.get());
    return *this;
  }
  TarWriter& hardlink(const std::string& name, const std::string& source) {
    auto e = entry(name, AE_IFREG | 0644);
    archive_entry_set_hardlink(e.get(), source.c_str());
    archive_write_header(writer_.get(), e.get());
    return *this;
  }
  void close() { archive_write_close(writer_.get()); }

 private:
  using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;
  static Entry entry(const std::string& name, unsigned mode) {
    Entry e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_mode(e.get(), mode);
    return e;
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer_;
};

// One archive entry: a file ('f', with its content), a folder ('d'), a
// symbolic link ('l', with its target) or a hard link ('h', with its source).
struct Entry {
  char kind;
  std::string name;
  std::string value;
};

const std::string kTop = "blender-4.2.1-linux-x64/";

// Installing a downloaded archive, built here entry by entry.
class Install : public ::testing::Test {
 protected:
  // The archive holds the top folder with a runnable blender, then `entries`.
  Result<fs::path> install(const std::vector<Entry>& entries) {
    TarWriter tar(archive);
    tar.folder(kTop).file(kTop + "blender", "#!/bin/sh\necho 'Blender 4.2.1'\n", 0755);
    for (const auto& e : entries) {
      if (e.kind == 'f') tar.file(e.name, e.value);
      if (e.kind == 'd') tar.folder(e.name);
      if (e.kind == 'l') tar.symlink(e.name, e.value);
      if (e.kind == 'h') tar.hardlink(e.name, e.value);
    }
    tar.close();
    return install_blender_archive(archive, "4.2.1");
  }

  TempDir data;
  ScopedEnv home{"CORVANE_DESKTOP_HOME", data.path().c_str()};
  fs::path archive = data.path() / "download.tar.xz";
};

std::string climbs(int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += "../";
  return text;
}

TEST_F(Install, RefusesEveryLinkThatLeadsOutOfTheVersionWhateverTheEntryOrder) {
  const std::string deep = kTop + "a/b/c/d/e/f/g/";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"a later link turns a part of an earlier one into a link",
       {{'l', kTop + "m", "x/../.."}, {'l', kTop + "x", ".."}}},
      {"the same in the other order", {{'l', kTop + "x", ".."}, {'l', kTop + "m", "x/../.."}}},
      {"deeper, reaching any path",
       {{'l', deep + "m", "x/" + climbs(9) + "etc/passwd"}, {'l', deep + "x", climbs(8)}}},
      {"the folder above the version", {{'l', kTop + "up", ".."}}},
      {"another folder of the download",
       {{'f', "other/secret", "s"}, {'l', kTop + "lib/secret", "../../other/secret"}}},
      {"an absolute target", {{'l', kTop + "lib/passwd", "/etc/passwd"}}},
      {"a link through a link", {{'l', kTop + "parent", ".."}, {'l', kTop + "up", "parent/.."}}},
      {"a file written through a link",
       {{'d', kTop + "lib/", ""}, {'l', kTop + "libs", "lib"}, {'f', kTop + "libs/x.txt", "x"}}},
      {"a hard link through a link",
       {{'f', kTop + "lib/libfake.so.1", "x"},
        {'l', kTop + "libs", "lib"},
        {'h', kTop + "hard", kTop + "libs/libfake.so.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(blender_dir());
    const auto installed = install(c.entries);
    EXPECT_EQ(installed ? "installed" : installed.error(),
              "unsafe file name in the Blender download");
    EXPECT_THAT(leftovers(), ElementsAre());
  }
}

TEST_F(Install, KeepsLinksThatStayInsideWhateverTheEntryOrder) {
  const std::string long_part(300, 'n');
  const auto installed = install({
      {'f', kTop + "lib/libfoo.so.1.2", "foo"},
      {'l', kTop + "lib/libfoo.so", "libfoo.so.1"},  // before the link it names
      {'l', kTop + "lib/libfoo.so.1", "libfoo.so.1.2"},
      {'l', kTop + "lib/libbar.so", "libfoo.so"},  // a chain of three
      {'l', kTop + "bin/foo", "../lib64/libfoo.so"},
      {'l', kTop + "lib64", "lib"},  // a folder link made after its first use
      {'l', kTop + "python/lib/python3.11/foo", "../../../lib/libfoo.so.1"},
      {'l', kTop + "here", "."},
      {'l', kTop + "lib/libgone.so", "libgone.so.9"},
      {'l', kTop + "lib/long.so", long_part + "/x.so"},
      {'l', "latest", kTop},  // beside the Blender folder, not installed
  });
  ASSERT_TRUE(installed) << installed.error();
  const fs::path version = blender_dir() / "4.2.1";
  EXPECT_EQ(*installed, version / "blender");
  for (const char* link :
       {"lib/libbar.so", "bin/foo", "python/lib/python3.11/foo", "here/lib/libfoo.so"})
    EXPECT_EQ(testing::read_file(version / link), "foo") << link;
  EXPECT_EQ(fs::read_symlink(version / "lib64"), "lib");
  EXPECT_EQ(fs::read_symlink(version / "lib/libgone.so"), "libgone.so.9");
  EXPECT_THAT(leftovers(), ElementsAre("4.2.1"));
}

TEST_F(Install, ALinkToAFolderIsNotTakenForTheBlenderFolder) {
  // "here" holds a blender only through the link; installed, it would lead
  // to the blender folder itself.
  TarWriter(archive).file("blender", "#!/bin/sh\n", 0755).symlink("here", ".").close();
  const auto installed = install_blender_archive(archive, "4.2.1");
  EXPECT_EQ(installed ? "installed" : installed.error(), "the download has no blender");
  EXPECT_FALSE(fs::exists(fs::symlink_status(blender_dir() / "4.2.1")));
}

TEST_F(Install, NamesTooLongForTheFileSystemFailCleanly) {
  const std::string long_part(300, 'n');
  const std::string too_long = std::make_error_code(std::errc::filename_too_long).message();
  struct Case {
    const char* what;
    Entry entry;
    std::string message;
  };
  const Case cases[] = {
      {"a file", {'f', kTop + long_part, "x"}, "can't unpack (disk full?): " + too_long},
      {"a folder part", {'f', kTop + long_part + "/x", "x"}, too_long},
      {"a folder", {'d', kTop + "lib/" + long_part + "/", ""}, too_long},
      {"a link", {'l', kTop + "lib/" + long_part, "x"}, "can't unpack (disk full?): " + too_long},
      {"a hard link",
       {'h', kTop + long_part, kTop + "blender"},
       "can't unpack (disk full?): " + too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto installed = install({c.entry});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.message);
    EXPECT_THAT(leftovers(), ElementsAre());
  }
}

// The two thread bodies, started as the commands start them.
class DownloadThreads : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    releases.emplace("CORVANE_BLENDER_RELEASES", index_url().c_str());
  }

  void wait_until_idle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (status->busy && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(status->busy);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(shared->log_mutex);
    return {shared->log.begin(), shared->log.end()};
  }

  std::optional<ScopedEnv> releases;
  std::shared_ptr<Status> status = std::make_shared<Status>();
  std::shared_ptr<Shared> shared = new_shared(default_settings());
};

TEST_F(DownloadThreads, ASuccessClearsTheTextAndLogsWhereBlenderIs) {
  ASSERT_TRUE(start_blender_download(status, shared, false));
  wait_until_idle();
  EXPECT_EQ(status->text, "");
  const auto path = (blender_dir() / "4.2.1" / "blender").string();
  EXPECT_THAT(log(),
              ElementsAre(EndsWith("  Blender is ready: " + path + " (used from the next Start)")));
}

TEST_F(DownloadThreads, AFailureStaysInTheTextAndTheLog) {
  site({{"index", nlohmann::json::array()}});
  ASSERT_TRUE(start_blender_download(status, shared, true));
  wait_until_idle();
  EXPECT_EQ(status->text,
            "Couldn't get Blender: the Blender release site lists no Blender releases");
  EXPECT_THAT(
      log(),
      ElementsAre(EndsWith(
          "  Couldn't download Blender: the Blender release site lists no Blender releases")));
  EXPECT_FALSE(shared->running);
}

TEST_F(DownloadThreads, ThenWorkDoesNotStartTheWorkerAfterAPause) {
  ASSERT_TRUE(start_blender_download(status, shared, true));
  wait_until_idle();
  const auto path = (blender_dir() / "4.2.1" / "blender").string();
  EXPECT_THAT(log(), ElementsAre(EndsWith("  Blender is ready: " + path)));
  EXPECT_FALSE(shared->running);
}

TEST_F(DownloadThreads, ADataFolderNameTooLongForTheFileSystemFailsTheDownload) {
  const fs::path folder = data.path() / std::string(300, 'n');
  ScopedEnv long_home("CORVANE_DESKTOP_HOME", folder.c_str());
  const std::string too_long = std::make_error_code(std::errc::filename_too_long).message();
  ASSERT_TRUE(start_blender_download(status, shared, true));
  wait_until_idle();
  EXPECT_EQ(status->text, "Couldn't get Blender: " + too_long);
  EXPECT_THAT(log(), ElementsAre(EndsWith("  Couldn't download Blender: " + too_long)));
  EXPECT_FALSE(shared->running);
}

TEST_F(DownloadThreads, ASecondStartWhileBusyIsDropped) {
  status->busy = true;
  status->text = "Downloading Blender 4.2.1: 5% of 300 MB";
  EXPECT_FALSE(start_blender_download(status, shared, false));
  EXPECT_EQ(status->text, "Downloading Blender 4.2.1: 5% of 300 MB");
  EXPECT_TRUE(pool().requests().empty());
}

}  // namespace
}  // namespace corvane::getblender
