/*
 * Checks how a finished chunk leaves the worker. The first tests take safe_join alone: it turns a
 * folder and a bare file name into a canonical path, or into nothing when the name, a link or the
 * place breaks its rules. The UploadResult tests run upload_result against a development pool. It
 * reads meta.json from the work folder, checks the listed names, announces them, PUTs the files
 * and completes the chunk. They then compare the recorded requests, the last log line and the
 * counters in the shared status. A success deletes the work folder and a rejection keeps it, so
 * loops over several cases must prepare the folder again.
 */
#include "worker/upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/settings.hpp"
#include "shared/api_client.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "worker/work_context.hpp"
#include "worker_support/work_setup.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::log_messages;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class SafeJoin : public ::testing::Test {
 protected:
  // The order of these three members matters, because C++ initialises them as declared: home_
  // needs the path of data_, and sandbox_dir() must run after home_ has set the variable, or work_
  // would lie outside the temporary folder.
  TempDir data_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  fs::path work_ = sandbox_dir() / "work" / "chunk_1";
  void SetUp() override { fs::create_directories(work_); }
};

TEST_F(SafeJoin, GivesTheCanonicalPathOfAPlainFileInsideTheSandbox) {
  write_file(work_ / "frame_00001.png", "png");
  const auto path = safe_join(work_, "frame_00001.png");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::canonical(work_ / "frame_00001.png"));
  // The folder may be spelled with "..", as work/../work/chunk_1 is here, since it still ends
  // inside the sandbox. The ban on ".." concerns the name.
  EXPECT_TRUE(safe_join(sandbox_dir() / "work" / ".." / "work" / "chunk_1", "frame_00001.png"));
}

// Where the user keeps the data folder is theirs: a link above the sandbox
// folder (a home reached through one, say) is no reason to refuse.
TEST(SafeJoinData, AcceptsADataFolderReachedThroughALink) {
  TempDir place;
  fs::create_directories(place.path() / "real" / "sandbox" / "work" / "chunk_1");
  write_file(place.path() / "real" / "sandbox" / "work" / "chunk_1" / "meta.json", "{}");
  fs::create_directory_symlink(place.path() / "real", place.path() / "linked");
  ScopedEnv home("CORVANE_DESKTOP_HOME", (place.path() / "linked").c_str());
  // The answer is spelled through "real", not "linked": the returned path is canonical even when
  // the sandbox itself was reached through the link.
  EXPECT_EQ(safe_join(sandbox_dir() / "work" / "chunk_1", "meta.json"),
            fs::canonical(place.path() / "real" / "sandbox" / "work" / "chunk_1" / "meta.json"));
}

TEST_F(SafeJoin, RefusesBadNamesEvenWhenSuchAFileExists) {
  // The string of 101 letters is one over the longest name allowed; the same letter 100 times
  // passes at the end of the test.
  const std::vector<std::string> names = {".hidden", "a/b.png", "a\\b.png",   std::string(101, 'a'),
                                          "",        "..",      "sp ace.png", "ü.png",
                                          "a:b"};
  for (const auto& name : names) {
    std::error_code ignored;
    // Names that can be created directly in the work folder get a real file, so their refusal must
    // come from the name and not from a missing file. The others are left out because they name a
    // folder or need one that isn't there.
    if (name.find('/') == std::string::npos && !name.empty() && name != "..")
      write_file(work_ / name, "x");
    EXPECT_FALSE(safe_join(work_, name)) << name;
  }
  write_file(work_ / std::string(100, 'a'), "x");
  EXPECT_TRUE(safe_join(work_, std::string(100, 'a')));
}

TEST_F(SafeJoin, RefusesFoldersLinksAndFilesOutsideTheSandbox) {
  // The name itself is a good one, so what gets refused here is the kind of entry: a folder is not
  // a plain file.
  fs::create_directories(work_ / "folder.png");
  EXPECT_FALSE(safe_join(work_, "folder.png"));
  EXPECT_FALSE(safe_join(work_, "missing.png"));

  write_file(data_.path() / "secret.txt", "outside the sandbox");
  fs::create_symlink(data_.path() / "secret.txt", work_ / "link.png");
  EXPECT_FALSE(safe_join(work_, "link.png"));

  // Blender may write links anywhere in the sandbox: one is refused even when
  // it leads to a plain file inside the sandbox, at the end of the path or as
  // a folder on the way there.
  write_file(work_ / "real.png", "x");
  fs::create_symlink(work_ / "real.png", work_ / "alias.png");
  EXPECT_FALSE(safe_join(work_, "alias.png"));
  // A relative target is resolved from the link's own folder, so this one leads to the same
  // real.png as the absolute link above.
  fs::create_symlink("real.png", work_ / "relative.png");
  EXPECT_FALSE(safe_join(work_, "relative.png"));
  // Here real.png is a plain file and the link is its folder: chunk_2 leads to chunk_1, still
  // inside the sandbox.
  fs::create_directory_symlink(work_, sandbox_dir() / "work" / "chunk_2");
  EXPECT_FALSE(safe_join(sandbox_dir() / "work" / "chunk_2", "real.png"));
  // Puts the link one level higher, at "work" itself. The path in work_ keeps its spelling and
  // still leads to the file, but now passes through a link on the way.
  fs::rename(sandbox_dir() / "work", sandbox_dir() / "moved");
  fs::create_directory_symlink(sandbox_dir() / "moved", sandbox_dir() / "work");
  EXPECT_FALSE(safe_join(work_, "real.png"));
  // fs::remove deletes the link and not the folder it leads to. Once the real folder is back, the
  // same call succeeds, which shows that the link alone caused the refusal.
  fs::remove(sandbox_dir() / "work");
  fs::rename(sandbox_dir() / "moved", sandbox_dir() / "work");
  EXPECT_TRUE(safe_join(work_, "real.png"));

  // A folder outside the sandbox is refused whatever it holds.
  fs::create_directories(data_.path() / "elsewhere");
  write_file(data_.path() / "elsewhere" / "meta.json", "{}");
  EXPECT_FALSE(safe_join(data_.path() / "elsewhere", "meta.json"));
  // A path that starts in the sandbox but ends outside it through a link must be refused as well,
  // though its spelling looks like that of a work folder.
  fs::create_directory_symlink(data_.path() / "elsewhere", sandbox_dir() / "work" / "sneaky");
  EXPECT_FALSE(safe_join(sandbox_dir() / "work" / "sneaky", "meta.json"));
}

class UploadResult : public testing::PoolSuite {
 protected:
  void SetUp() override {
    // The base class goes first because the next line already needs pool_.
    PoolSuite::SetUp();
    context_.client = new_api_client(pool_->url(), "test-key");
    context_.shared = shared_;
    // This value comes back as "node_id":-9 in the request bodies compared below.
    context_.node_id = -9;
    fs::create_directories(work_);
  }

  // The defaults describe a frames chunk with id 3, which gives the /api/chunks/3 paths below. The
  // call runs on the test's own thread, so tests can read the status and the requests as soon as
  // it returns.
  void upload(const json& chunk = {{"id", 3}, {"kind", "frames"}}, double seconds = 12.345) {
    upload_result(context_, chunk, work_, seconds);
  }
  // Needs at least one logged line, since back() on an empty list is undefined.
  std::string last_log() { return log_messages(*shared_).back(); }
  json completed() { return pool_->call("worker_state")["completed"]; }

  TempDir data_;
  ScopedEnv home_{"CORVANE_DESKTOP_HOME", data_.path().c_str()};
  fs::path work_ = sandbox_dir() / "work" / "chunk_3";
  std::shared_ptr<Shared> shared_ = new_shared(default_settings());
  WorkContext context_;
};

TEST_F(UploadResult, SendsEveryListedImageThenMetaJsonAndCountsTheChunk) {
  write_file(work_ / "frame_00001.png", "first image");
  write_file(work_ / "frame_00002.png", "second image");
  const std::string meta = R"({"files": ["frame_00001.png", "frame_00002.png"], "width": 4})";
  write_file(work_ / "meta.json", meta);
  upload();

  // The 12.345 seconds are cut to one decimal for the log, while the completion request below
  // carries the full value. The pool grants 2.5 tokens when a test doesn't configure another
  // amount.
  EXPECT_EQ(last_log(), "  Done in 12.3 s (+2.5 tokens if not your own job)");
  // upload_result leaves its own state behind after a success; going back to another state is up
  // to its caller.
  EXPECT_EQ(shared_->status.state, "uploading");
  EXPECT_EQ(shared_->status.text, "Uploading the result");
  EXPECT_EQ(shared_->status.chunks_done, 1u);
  EXPECT_EQ(shared_->status.tokens, 2.5);
  const auto announced = pool_->requests_to("POST", "/api/chunks/3/uploads");
  ASSERT_EQ(announced.size(), 1u);
  // meta.json doesn't list itself: it is added after the listed files, and the PUTs follow the
  // same order.
  EXPECT_EQ(announced[0]["body"],
            R"({"files":["frame_00001.png","frame_00002.png","meta.json"],"node_id":-9})");
  const auto finish = pool_->requests_to("POST", "/api/chunks/3/complete");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0]["body"], R"({"node_id":-9,"render_seconds":12.345})");
  const auto done = completed();
  ASSERT_EQ(done.size(), 1u);
  const fs::path folder = done[0]["dir"].get<std::string>();
  EXPECT_EQ(read_file(folder / "frame_00002.png"), "second image");
  // The file arrives byte for byte as written, including the "width" field, and is not rebuilt
  // from the parsed JSON.
  EXPECT_EQ(read_file(folder / "meta.json"), meta);
  // The PUTs go to the pre-signed address with its headers and without the key.
  std::vector<std::string> order;
  for (const auto& r : pool_->requests())
    if (r["method"] == "PUT") {
      order.push_back(r["body"]);
      EXPECT_FALSE(r["headers"].contains("x-api-key"));
    }
  EXPECT_EQ(order, (std::vector<std::string>{"first image", "second image", meta}));
  EXPECT_FALSE(fs::exists(work_));
}

TEST_F(UploadResult, AProbeSendsOnlyMetaJsonAndStillCounts) {
  write_file(work_ / "meta.json", R"({"frame_start": 1, "files": []})");
  pool_->call("worker_config", {{"tokens", 2}});
  upload({{"id", 3}, {"kind", "probe"}});
  // A probe gets its own line without tokens, yet the tokens and the chunk are added to the status
  // as for frames.
  EXPECT_EQ(last_log(), "  Read the scene's frame range and resolution.");
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/3/uploads")[0]["body"],
            R"({"files":["meta.json"],"node_id":-9})");
  EXPECT_EQ(shared_->status.tokens, 2.0);
  EXPECT_EQ(shared_->status.chunks_done, 1u);
}

TEST_F(UploadResult, PrintsTokensAsPlainNumbers) {
  struct Case {
    json tokens;
    double counted;
    std::string line;
  };
  // Whole amounts are printed without a decimal point. An answer that is not a number, such as
  // null or the string "7", counts as 0 and doesn't make the upload fail.
  const std::vector<Case> cases = {
      {2, 2.0, "  Done in 12.3 s (+2 tokens if not your own job)"},
      {1.5, 1.5, "  Done in 12.3 s (+1.5 tokens if not your own job)"},
      {nullptr, 0.0, "  Done in 12.3 s (+0 tokens if not your own job)"},
      {"7", 0.0, "  Done in 12.3 s (+0 tokens if not your own job)"},
  };
  double total = 0;
  for (const auto& c : cases) {
    pool_->reset();
    pool_->call("worker_config", {{"tokens", c.tokens}});
    // The upload before this one succeeded and deleted the folder, so it has to be made again.
    fs::create_directories(work_);
    write_file(work_ / "meta.json", R"({"files": []})");
    upload();
    total += c.counted;
    EXPECT_EQ(last_log(), c.line) << c.tokens.dump();
    // shared_ lives through the whole loop, so the status holds a running sum: 2, then 3.5, which
    // the last two cases leave as it is.
    EXPECT_EQ(shared_->status.tokens, total);
  }
  EXPECT_EQ(shared_->status.chunks_done, cases.size());
}

TEST_F(UploadResult, AnnouncesANameListedTwiceTwiceAndSkipsNumbers) {
  write_file(work_ / "tile_001.png", "tile");
  // Entries that are not strings are passed over without an error, while a repeated name is kept.
  write_file(work_ / "meta.json", R"({"files": ["tile_001.png", 5, "tile_001.png", null]})");
  upload();
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/3/uploads")[0]["body"],
            R"({"files":["tile_001.png","tile_001.png","meta.json"],"node_id":-9})");
  std::size_t puts = 0;
  for (const auto& r : pool_->requests()) puts += r["method"] == "PUT";
  // Two PUTs for the repeated tile and one for meta.json.
  EXPECT_EQ(puts, 3u);
}

TEST_F(UploadResult, RejectsResultsThatAreNotWhatBlenderShouldWrite) {
  struct Case {
    std::string name;
    std::string meta;  // "" leaves meta.json out
    std::string error;
  };
  // A name that breaks the rules gets the same message as a file that isn't there. The byte \xff
  // can't occur in UTF-8, and that is reported apart from broken JSON.
  const std::vector<Case> cases = {
      {"no meta", "", "meta.json is missing"},
      {"not json", "{\"files\": [", "meta.json is not valid JSON"},
      {"not utf-8", "{\"files\": [\"\xff\"]}", "stream did not contain valid UTF-8"},
      {"array", "[]", "meta.json lists no files"},
      {"no files", "{\"width\": 3}", "meta.json lists no files"},
      {"files not a list", "{\"files\": \"frame.png\"}", "meta.json lists no files"},
      {"missing image", "{\"files\": [\"frame_00009.png\"]}",
       "Blender didn't write frame_00009.png"},
      {"hidden", "{\"files\": [\".bashrc\"]}", "Blender didn't write .bashrc"},
      {"climbs out", "{\"files\": [\"../../../settings.json\"]}",
       "Blender didn't write ../../../settings.json"},
      {"back-slash", "{\"files\": [\"a\\\\b.png\"]}", "Blender didn't write a\\b.png"},
      {"long", "{\"files\": [\"" + std::string(101, 'a') + "\"]}",
       "Blender didn't write " + std::string(101, 'a')},
  };
  for (const auto& c : cases) {
    pool_->reset();
    // A rejected upload keeps its folder, so it is emptied to keep one case's files out of the
    // next.
    fs::remove_all(work_);
    fs::create_directories(work_);
    // These two files exist, so "hidden" and "long" are turned down for their names and not
    // because nothing is there.
    write_file(work_ / ".bashrc", "exists");
    write_file(work_ / std::string(101, 'a'), "exists");
    if (!c.meta.empty()) write_file(work_ / "meta.json", c.meta);
    upload();
    EXPECT_EQ(last_log(), "  Upload rejected: " + c.error) << c.name;
    // The whole list is checked before the first request, so a bad entry can't leave a
    // half-announced chunk at the pool.
    EXPECT_TRUE(pool_->requests().empty()) << c.name << ": nothing is announced";
    EXPECT_TRUE(fs::exists(work_)) << c.name;
  }
  EXPECT_EQ(shared_->status.chunks_done, 0u);
  EXPECT_EQ(shared_->status.tokens, 0.0);
}

TEST_F(UploadResult, RejectsWhenThePoolRefusesAStep) {
  struct Case {
    json fault;
    std::string error;
  };
  // The faults hit the three steps in order: announcing, sending a file, completing. A JSON answer
  // gives its "detail" as the text and any other body is used as it is; a failed PUT also names
  // the file.
  const std::vector<Case> cases = {
      {{{"path", "^/api/chunks/3/uploads$"}, {"status", 500}, {"body", R"({"detail":"no room"})"}},
       "no room (HTTP 500)"},
      {{{"method", "PUT"}, {"status", 403}, {"body", "expired"}},
       "upload of frame_00001.png: expired (HTTP 403)"},
      {{{"path", "^/api/chunks/3/complete$"},
        {"status", 409},
        {"body", R"({"detail":"not yours"})"}},
       "not yours (HTTP 409)"},
  };
  for (const auto& c : cases) {
    pool_->reset();
    fs::create_directories(work_);
    write_file(work_ / "frame_00001.png", "image");
    write_file(work_ / "meta.json", R"({"files": ["frame_00001.png"]})");
    pool_->fault(c.fault);
    upload();
    EXPECT_EQ(last_log(), "  Upload rejected: " + c.error);
    // The files stay in place even when all of them were sent and just the completion was refused.
    EXPECT_TRUE(fs::exists(work_ / "meta.json"));
  }
  EXPECT_EQ(shared_->status.chunks_done, 0u);
}

TEST_F(UploadResult, AFileWithoutAnUploadAddressFails) {
  write_file(work_ / "frame_00001.png", "image");
  write_file(work_ / "meta.json", R"({"files": ["frame_00001.png"]})");
  // The fault answers with success but gives an address for meta.json alone, so the upload fails
  // at the image, the first file to be sent.
  pool_->fault({{"path", "^/api/chunks/3/uploads$"},
                {"status", 200},
                {"body", R"({"meta.json": {"url": "/x"}})"}});
  upload();
  const std::string line = last_log();
  // rfind with position 0 tests how the line starts. What follows the prefix is left open.
  EXPECT_EQ(line.rfind("  Upload rejected: upload of frame_00001.png: can't reach the server: ", 0),
            0u)
      << line;
}

TEST_F(UploadResult, ANonFiniteRenderTimeIsSentAsNull) {
  write_file(work_ / "meta.json", R"({"files": []})");
  // JSON has no way to write infinity, so the field is sent as null and the chunk can still be
  // completed.
  upload({{"id", 3}, {"kind", "probe"}}, std::numeric_limits<double>::infinity());
  EXPECT_EQ(pool_->requests_to("POST", "/api/chunks/3/complete")[0]["body"],
            R"({"node_id":-9,"render_seconds":null})");
}

}  // namespace
}  // namespace corvane
