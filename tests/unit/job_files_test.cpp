/*
 * Checks how a job's output becomes a preview address or saved files. The first tests call the
 * helpers directly. The fixture tests go through the page's commands against a development pool: a
 * test sets up jobs, outputs and faults, runs job_preview or job_download, then looks at the
 * answer, the target folder, the revealed items and the requests the pool recorded. Outputs and
 * faults must be in place before the command runs, because run() returns only once the answer is
 * there.
 */
#include "submit/job_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/job_commands.hpp"
#include "job_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DevPool;
using testing::latin1;
using testing::LoggedInUser;
using testing::PageCommands;
using testing::png_bytes;
using testing::TempDir;
using testing::zip_bytes;

// directory_iterator gives entries in no set order, so they are sorted by bytes. Folders are
// listed too, but not what is inside them.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Base64, IsStandardAndPadded) {
  // RFC 4648's own test vectors, then the sizes the preview edge cases name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  // The last case tells the standard alphabet from the URL one: fb ff fe splits into the six-bit
  // values 62, 63, 63, 62, which give "+//+" here and "-__-" there.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << bytes;
  // 10, 11 and 12 bytes: 16 characters with two, one and no "=".
  EXPECT_EQ(base64_encode(std::string(10, 'x')), "eHh4eHh4eHh4eA==");
  EXPECT_EQ(base64_encode(std::string(11, 'x')), "eHh4eHh4eHh4eHg=");
  EXPECT_EQ(base64_encode(std::string(12, 'x')), "eHh4eHh4eHh4eHh4");
}

TEST(PreviewDataUrl, OnlyPngsOfAnAcceptableSize) {
  EXPECT_FALSE(preview_data_url(""));
  EXPECT_FALSE(preview_data_url(png_bytes(8).substr(0, 7)));
  EXPECT_FALSE(preview_data_url("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01"));  // a JPEG
  // The bare signature passes, so a complete image isn't required. Eight bytes are two groups of
  // three and a rest of two, hence 12 characters with one "=".
  EXPECT_EQ(preview_data_url(png_bytes(8)), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_FALSE(preview_data_url(png_bytes(kPreviewMaxBytes + 1)));
  auto largest = preview_data_url(png_bytes(kPreviewMaxBytes));
  ASSERT_TRUE(largest);
  // (n + 2) / 3 rounds up to whole groups of three bytes, each giving four characters: 8 bytes
  // make 10 / 3 = 3 groups, so 12.
  EXPECT_EQ(largest->size(), std::string("data:image/png;base64,").size() + (kPreviewMaxBytes + 2) / 3 * 4);
}

TEST(JobOutputBaseName, CleansTheNameIntoOneHarmlessFileName) {
  // Slashes, "!" and the emoji each turn into one "_", while accented letters and inner dots stay.
  // Trailing dots go, and a name with nothing left, or one that isn't a string, becomes "render".
  // "!!!" isn't empty: its three "_" follow the one after the id.
  const std::vector<std::pair<json, std::string>> cases = {
      {"../../etc", "job7_.._.._etc"},
      {"Ünïcode 🎬 scene!", "job7_Ünïcode _ scene_"},
      {"shot.final.", "job7_shot.final"},
      {"!!!", "job7____"},
      {"   ...   ", "job7_render"},
      {json(), "job7_render"},
      {42, "job7_render"},
      {"", "job7_render"},
      {"..", "job7_render"},
      {std::string(100, 'n'), "job7_" + std::string(60, 'n')},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(job_output_base_name(7, name), base) << name.dump();
  EXPECT_EQ(job_output_base_name(-3, "x"), "job-3_x");
}

TEST(UniqueFilePath, NumbersFromTwoPastAnythingThatExists) {
  TempDir dir;
  const fs::path folder = dir.path();
  // unique_file_path only names a free path and creates nothing, so the test has to fill each
  // answer before the next call gives a higher number.
  EXPECT_EQ(unique_file_path(folder, "job7_render", ".png"), folder / "job7_render.png");
  testing::write_file(folder / "job7_render.png", "x");
  EXPECT_EQ(unique_file_path(folder, "job7_render", ".png"), folder / "job7_render (2).png");
  fs::create_directory(folder / "job7_render (2).png");  // a folder counts too
  EXPECT_EQ(unique_file_path(folder, "job7_render", ".png"), folder / "job7_render (3).png");
  // fs::exists follows links and would call this name free, so the search has to look at the link
  // itself.
  fs::create_symlink(folder / "nowhere", folder / "job7_render (3).png");  // so does a dangling link
  EXPECT_EQ(unique_file_path(folder, "job7_render", ".png"), folder / "job7_render (4).png");
  fs::create_directory(folder / "job7_render");
  EXPECT_EQ(unique_file_path(folder, "job7_render", ""), folder / "job7_render (2)");
}

class JobFilesTest : public ::testing::Test {
 protected:
  DevPool pool;
  // Declared after pool because its destructor still asks the pool for its address, and before
  // page, whose constructor loads the settings and needs the data folder set by then.
  LoggedInUser user{pool};
  PageCommands page;
  TempDir target;

  void SetUp() override {
    user.log_in("alice");
    page.dialogs->folder = target.path();
  }

  // The pool's list becomes this one job. A field the caller leaves out, such as name or status,
  // is missing from the job.
  void add_job(std::int64_t id, const json& fields) {
    json job = {{"id", id}, {"owner", "alice"}};
    job.update(fields);
    pool.call("jobs_set", {{"jobs", json::array({job})}});
  }
  // PNG and zip bytes are seldom valid UTF-8, which a JSON string has to be, so they travel
  // through latin1. With redirect, the output is fetched from a /_presigned/ path.
  void set_output(std::int64_t id, const std::string& bytes, bool redirect = false, bool absolute = false) {
    pool.call("job_output_set", {{"id", id}, {"data", latin1(bytes)}, {"redirect", redirect}, {"absolute", absolute}});
  }
  void expect_no_preview_files() {
    for (const auto& entry : fs::directory_iterator(user.data_folder()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("preview-")) << entry.path();
  }
};

TEST_F(JobFilesTest, PreviewOfAPngIsADataAddress) {
  const std::string png = png_bytes(1000);
  pool.call("job_preview_set", {{"id", 9}, {"data", latin1(png)}});
  EXPECT_EQ(page.answer_of("job_preview", {{"id", 9}}), "data:image/png;base64," + base64_encode(png));
  EXPECT_EQ(pool.requests_to("GET", "/api/jobs/9/preview").size(), 1u);
  expect_no_preview_files();
}

TEST_F(JobFilesTest, PreviewIsNullWhenThereIsNoUsableImage) {
  // answer_of throws on a rejected command, so these cases also show that a missing or unusable
  // image is a normal answer of null, not an error.
  EXPECT_EQ(page.answer_of("job_preview", {{"id", 9}}), json()) << "404: no image yet";
  pool.call("job_preview_set", {{"id", 9}, {"data", latin1("\xff\xd8\xff\xe0 not a png")}});
  EXPECT_EQ(page.answer_of("job_preview", {{"id", 9}}), json()) << "a JPEG";
  pool.call("job_preview_set", {{"id", 9}, {"data", latin1(png_bytes(7))}});
  EXPECT_EQ(page.answer_of("job_preview", {{"id", 9}}), json()) << "too short";
  expect_no_preview_files();
}

TEST_F(JobFilesTest, PreviewFailuresOtherThan404AreTheirText) {
  // The "detail" of a JSON error body becomes the text, followed by the status in brackets.
  pool.fault({{"path", "/preview$"}, {"status", 500}, {"body", R"({"detail": "storage offline"})"}});
  CommandOutcome outcome = page.run("job_preview", {{"id", 9}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "storage offline (HTTP 500)");

  pool.call("job_preview_set", {{"id", 9}, {"data", latin1(png_bytes(100000))}});
  pool.fault({{"path", "/preview$"}, {"cut", true}});
  outcome = page.run("job_preview", {{"id", 9}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.starts_with("can't reach the server: ")) << outcome.text;

  // Two faults build a chain: the first sends the preview to a /_presigned/ path, the second makes
  // that path redirect again. The first hop is followed and the second ends the command.
  pool.fault({{"path", "/preview$"}, {"status", 302}, {"headers", {{"Location", "/_presigned/download/x"}}}});
  pool.fault({{"path", "^/_presigned/download/x$"}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}});
  outcome = page.run("job_preview", {{"id", 9}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text,
            "can't reach the server: the download was redirected a second time (HTTP 302), and only one "
            "redirect is followed");
  expect_no_preview_files();
}

TEST_F(JobFilesTest, TiledStillIsSavedAsAPngThatNeverOverwrites) {
  add_job(7, {{"status", "done"}, {"mode", "tiles"}});
  const std::string png = png_bytes(5000);
  set_output(7, png);
  pool.call("downloaded_answer", {{"answer", {{"deleted", true}}}});

  const json first = page.answer_of("job_download", {{"id", 7}});
  EXPECT_EQ(first, json({{"deleted", true}, {"saved", (target.path() / "job7_render.png").string()}}));
  // This is a whole second download, which writes "job7_render (2).png", so the next one is number
  // three. The text opens with a brace and a quote, which puts "deleted" at index 2.
  EXPECT_EQ(page.run("job_download", {{"id", 7}}).text.find("deleted"), 2u) << "deleted comes first";

  // Only the boolean true counts as deleted: the number 1 is answered as false.
  pool.call("downloaded_answer", {{"answer", {{"deleted", 1}}}});
  const json third = page.answer_of("job_download", {{"id", 7}});
  EXPECT_EQ(third, json({{"deleted", false}, {"saved", (target.path() / "job7_render (3).png").string()}}));

  // A space (0x20) sorts before a dot (0x2E), which puts the numbered names ahead of the plain
  // one.
  EXPECT_EQ(names_in(target.path()),
            (std::vector<std::string>{"job7_render (2).png", "job7_render (3).png", "job7_render.png"}));
  EXPECT_EQ(testing::read_file(target.path() / "job7_render (2).png"), png);
  EXPECT_EQ(page.dialogs->titles.front(), "Where should the render go?");
  ASSERT_EQ(page.opener->revealed.size(), 3u);
  EXPECT_EQ(page.opener->revealed[0], target.path() / "job7_render.png");
  auto reports = pool.requests_to("POST", "/api/jobs/7/downloaded");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]["body"], "{}");
}

TEST_F(JobFilesTest, ArchiveIsUnpackedIntoANewFolderNamedAfterTheJob) {
  add_job(12, {{"status", "done"}, {"mode", "frames"}, {"name", "Shot 1/2: forest"}});
  set_output(12, zip_bytes({{"frame_0001.png", "one"}, {"sub/frame_0002.png", "two"}}), /*redirect=*/true);

  const json saved = page.answer_of("job_download", {{"id", 12}});
  const fs::path folder = target.path() / "job12_Shot 1_2_ forest";
  EXPECT_EQ(saved["saved"], folder.string());
  EXPECT_EQ(testing::read_file(folder / "frame_0001.png"), "one");
  EXPECT_EQ(testing::read_file(folder / "sub" / "frame_0002.png"), "two");
  EXPECT_EQ(names_in(target.path()), std::vector<std::string>{"job12_Shot 1_2_ forest"}) << "no .part left";

  // Through an absolute redirect, a second download takes the next free name.
  set_output(12, zip_bytes({{"frame_0001.png", "again"}}), true, true);
  EXPECT_EQ(page.answer_of("job_download", {{"id", 12}})["saved"], (target.path() / "job12_Shot 1_2_ forest (2)").string());
  auto redirected = pool.requests();
  // Reads as: if the path is a pre-signed one, the key header must be empty. A missing header
  // counts as empty through value()'s default.
  const bool key_left_out = std::all_of(redirected.begin(), redirected.end(), [](const json& r) {
    return !r["path"].get<std::string>().starts_with("/_presigned/") || r["headers"].value("x-api-key", "") == "";
  });
  EXPECT_TRUE(key_left_out) << "the pre-signed download is fetched without the key";
}

TEST_F(JobFilesTest, OnlyAFinishedJobIsDownloadedAndNothingIsWrittenOtherwise) {
  // A null status stands for a job without the field, 1 for one that isn't a string, and "Done"
  // shows that the comparison minds the case.
  for (const json& status : {json("queued"), json("running"), json("failed"), json("cancelled"), json(), json(1),
                             json("Done")}) {
    json fields = {{"mode", "tiles"}};
    if (!status.is_null()) fields["status"] = status;
    add_job(7, fields);
    // The output exists, so the refusal comes from the status, and it comes before the output is
    // asked for.
    set_output(7, png_bytes(100));
    const CommandOutcome outcome = page.run("job_download", {{"id", 7}});
    EXPECT_FALSE(outcome.ok) << status.dump();
    EXPECT_EQ(outcome.text, "The job isn't finished yet.") << status.dump();
  }
  EXPECT_TRUE(names_in(target.path()).empty());
  EXPECT_TRUE(pool.requests_to("GET", "/api/jobs/7/output").empty());
}

TEST_F(JobFilesTest, CancelledFolderPickerSendsNothing) {
  // An empty folder is what the picker returns on cancel. The picker comes before the first
  // request, so no job has to be set up here.
  page.dialogs->folder.reset();
  EXPECT_EQ(page.answer_of("job_download", {{"id", 7}}), json());
  EXPECT_TRUE(pool.requests().empty());
}

TEST_F(JobFilesTest, FailedDownloadLeavesNoPartFile) {
  add_job(7, {{"status", "done"}, {"mode", "tiles"}});
  set_output(7, png_bytes(200000));
  pool.fault({{"path", "/output$"}, {"cut", true}});
  CommandOutcome outcome = page.run("job_download", {{"id", 7}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.starts_with("download: can't reach the server: ")) << outcome.text;

  pool.fault({{"path", "/output$"}, {"status", 410}, {"body", R"({"detail": "expired"})"}});
  outcome = page.run("job_download", {{"id", 7}});
  EXPECT_EQ(outcome.text, "download: expired (HTTP 410)");
  EXPECT_TRUE(names_in(target.path()).empty());
  // The report can make the pool delete its copy, so it must not be sent unless the file was
  // saved.
  EXPECT_TRUE(pool.requests_to("POST", "/api/jobs/7/downloaded").empty());
}

TEST_F(JobFilesTest, StorageThatRedirectsAgainFailsTheDownloadAndKeepsThePoolsCopy) {
  for (const char* mode : {"tiles", "frames"}) {
    for (const auto& entry : fs::directory_iterator(target.path())) fs::remove_all(entry.path());
    const std::size_t reports = pool.requests_to("POST", "/api/jobs/7/downloaded").size();
    const std::size_t revealed = page.opener->revealed.size();
    add_job(7, {{"status", "done"}, {"mode", mode}});
    set_output(7, png_bytes(100), /*redirect=*/true);
    pool.call("downloaded_answer", {{"answer", {{"deleted", true}}}});
    // The second redirect carries a body of its own. Taken for the output, that HTML would be
    // saved as the render and reported, and the pool could drop its copy.
    pool.fault({{"path", "^/_presigned/download/"},
                {"status", 302},
                {"body", "<html>moved elsewhere</html>"},
                {"headers", {{"Location", "/_presigned/download/elsewhere"}}}});

    const CommandOutcome outcome = page.run("job_download", {{"id", 7}});
    EXPECT_FALSE(outcome.ok) << mode;
    EXPECT_TRUE(outcome.text.starts_with("download: can't reach the server: ")) << outcome.text;
    EXPECT_NE(outcome.text.find("HTTP 302"), std::string::npos) << outcome.text;
    EXPECT_TRUE(names_in(target.path()).empty()) << mode << ": neither the render's name nor a .part";
    EXPECT_EQ(pool.requests_to("POST", "/api/jobs/7/downloaded").size(), reports) << mode;
    EXPECT_EQ(page.opener->revealed.size(), revealed) << mode;
  }
}

// A download is written under the base name plus .part before it gets its final name. Here
// something already holds that name and leads outside the target; it has to be removed and not
// opened, or the download would end up in the user's file.
TEST_F(JobFilesTest, WhatHoldsThePartNameIsReplacedNotWrittenThrough) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "precious.txt";
  const std::string png = png_bytes(3000);
  const std::string zip = zip_bytes({{"frame_0001.png", "one"}});
  struct Case {
    const char* what;
    const char* mode;
    std::function<void(const fs::path& part)> place;
  };
  const std::vector<Case> cases = {
      {"a link, tiles", "tiles", [&](const fs::path& part) { fs::create_symlink(outside, part); }},
      {"a link, archive", "frames", [&](const fs::path& part) { fs::create_symlink(outside, part); }},
      {"a hard link", "tiles", [&](const fs::path& part) { fs::create_hard_link(outside, part); }},
      {"a dangling link", "tiles",
       [&](const fs::path& part) { fs::create_symlink(elsewhere.path() / "not-yet", part); }},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(target.path())) fs::remove_all(entry.path());
    testing::write_file(outside, "the user's own file");
    add_job(7, {{"status", "done"}, {"mode", c.mode}});
    set_output(7, c.mode == std::string("tiles") ? png : zip);
    // The job has no name, so its part file is "job7_render.part". create_hard_link throws when
    // the two folders are on different file systems.
    c.place(target.path() / "job7_render.part");

    const json saved = page.answer_of("job_download", {{"id", 7}});
    EXPECT_EQ(testing::read_file(outside), "the user's own file") << c.what;
    // Opening a dangling link for writing creates its target, so a missing file shows the link
    // wasn't followed.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "not-yet")) << c.what;
    const fs::path result = saved.value("saved", "");
    if (c.mode == std::string("tiles")) {
      EXPECT_EQ(result, target.path() / "job7_render.png") << c.what;
      // symlink_status doesn't follow links: the result must be a file of its own, not the planted
      // link under a new name.
      EXPECT_EQ(fs::symlink_status(result).type(), fs::file_type::regular) << c.what;
      EXPECT_EQ(testing::read_file(result), png) << c.what;
    } else {
      EXPECT_EQ(testing::read_file(result / "frame_0001.png"), "one") << c.what;
    }
    EXPECT_EQ(names_in(target.path()), std::vector<std::string>{result.filename().string()}) << c.what;
  }
}

TEST_F(JobFilesTest, HostileArchiveIsRefusedAndLeavesNoFolder) {
  add_job(7, {{"status", "done"}, {"mode", "frames"}, {"name", "evil"}});
  // The good entry comes first, so ok.png may already be unpacked when the bad one is met; the
  // folder must still go as a whole.
  set_output(7, zip_bytes({{"ok.png", "fine"}, {"../escaped.txt", "outside"}}));
  const CommandOutcome outcome = page.run("job_download", {{"id", 7}});
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.text.starts_with("unsafe file in project: ")) << outcome.text;
  EXPECT_TRUE(names_in(target.path()).empty());
  EXPECT_FALSE(fs::exists(target.path().parent_path() / "escaped.txt"));
}

TEST_F(JobFilesTest, ArchiveNamesKeepTheirBytes) {
  // "café.png" with the accent as its own code point, as macOS writes names,
  // and with the composed letter: two files, each under its own bytes.
  const std::string decomposed = "cafe\xCC\x81.png", composed = "caf\xC3\xA9.png";
  add_job(7, {{"status", "done"}, {"mode", "frames"}});
  set_output(7, zip_bytes({{decomposed, "decomposed"}, {"sub/" + composed, "composed"}, {composed, "composed"}}));
  const fs::path folder = page.answer_of("job_download", {{"id", 7}}).value("saved", "");
  EXPECT_EQ(folder, target.path() / "job7_render");
  // After "caf", the decomposed name goes on with 0x65 and the composed one with 0xC3, so the
  // decomposed name sorts first.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{decomposed, composed, "sub"}));
  EXPECT_EQ(testing::read_file(folder / decomposed), "decomposed");
  EXPECT_EQ(testing::read_file(folder / composed), "composed");
  EXPECT_EQ(names_in(folder / "sub"), std::vector<std::string>{composed});

  set_output(7, zip_bytes({}));
  const fs::path empty = page.answer_of("job_download", {{"id", 7}}).value("saved", "");
  EXPECT_EQ(empty, target.path() / "job7_render (2)") << "an archive without entries";
  EXPECT_TRUE(fs::is_directory(empty) && fs::is_empty(empty));
}

TEST_F(JobFilesTest, AFailedDownloadedReportStillAnswersTheSavedPath) {
  add_job(7, {{"status", "done"}, {"mode", "tiles"}});
  set_output(7, png_bytes(64));
  // The file is already saved when the report fails, so the command still succeeds; "deleted" is
  // false because the pool never confirmed it.
  pool.fault({{"method", "POST"}, {"path", "/downloaded$"}, {"status", 503}, {"body", "busy"}});
  page.opener->fail_reveal = true;  // neither the report nor the file manager can fail a saved download
  EXPECT_EQ(page.answer_of("job_download", {{"id", 7}}),
            json({{"deleted", false}, {"saved", (target.path() / "job7_render.png").string()}}));
}

}  // namespace
}  // namespace corvane
