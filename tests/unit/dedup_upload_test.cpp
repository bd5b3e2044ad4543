/*
 * Runs real uploads against a test pool, then checks the requests it received and the progress the
 * user would see. A single file is offered by hash and size, sent by PUT if the pool lacks it, and
 * then reported as done. A project is listed, hashed and offered as a whole; the missing contents
 * are sent once each, and a last request asks the pool to assemble them. Progress lives in the
 * Submitter behind a mutex, so a test can watch it while the upload runs on another thread. Faults
 * must be set before the upload they are meant to hit.
 */
#include "submit/dedup_upload.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "foundation/json_text.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"
#include "support/thread_limit.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::expect_child_passes;
using testing::is_thread_limited_child;
using testing::leave_no_room_for_threads;
using testing::TempDir;
using testing::write_file;

// Works out the expected hash with OpenSSL directly, so the tests don't lean on the code they
// check.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    // The high half of the byte comes first, so 0xAB gives "ab".
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

// The pool hands bytes over as text of code points U+0000 to U+00FF.
std::string bytes_of(const std::string& latin1_text) {
  std::string bytes;
  for (std::size_t i = 0; i < latin1_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(latin1_text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      // A code point from U+0080 to U+00FF takes two UTF-8 bytes: two bits from the first and six
      // from the second. 0xFF arrives as C3 BF, and (3 << 6) | 0x3F gives 0xFF back. The second
      // byte is then skipped.
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(latin1_text[i + 1]) & 0x3F));
      ++i;
    }
  }
  return bytes;
}

// The submitter and the folder are new for each test, but within one test the submitter keeps the
// state of the last upload.
class DedupUploadTest : public testing::PoolSuite {
 protected:
  ApiClient client() const { return new_api_client(pool_->url(), "test-key"); }

  // The pool already holds these bytes as a blob.
  void pool_has(const std::string& bytes) {
    // The call carries JSON text, which can't hold raw bytes, so they travel as one code point
    // each; bytes_of turns that form back.
    pool_->call("put_blob", {{"data", testing::latin1(bytes)}});
  }

  // Bodies of the pre-signed PUTs that arrived, as bytes.
  std::vector<std::string> put_bodies() {
    std::vector<std::string> bodies;
    const json slots = pool_->call("uploads");
    for (const auto& slot : slots) {
      // A null body means that no PUT has arrived for the slot. An empty body is kept, since an
      // empty file is sent as one.
      if (!slot["body"].is_null()) bodies.push_back(bytes_of(slot["body"].get<std::string>()));
    }
    return bodies;
  }

  // Matches by prefix: "/" counts all requests of a method, and "/api/projects" also counts
  // "/api/projects/files". Use requests_to where one exact path matters.
  std::size_t count(const std::string& method, const std::string& path_prefix) {
    std::size_t n = 0;
    for (auto& request : pool_->requests())
      if (request["method"] == method && request["path"].get<std::string>().starts_with(path_prefix)) ++n;
    return n;
  }

  SubmitState state() {
    // Copies the state under the lock, because an upload on another thread may be writing it.
    std::lock_guard lock(submitter_.state_mutex);
    return submitter_.state;
  }

  // Waits (generously) until the stage text starts with `prefix`, while the
  // operation runs on another thread.
  std::string wait_for_text(const std::string& prefix) {
    // Polls for about 30 seconds, 3000 times 10 ms. A text shown for less than one pause can be
    // missed, so the callers delay a PUT to hold it in place.
    for (int i = 0; i < 3000; ++i) {
      auto text = state().text;
      if (text.starts_with(prefix)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout the last text is returned with a mark, so the failed comparison shows where
    // the upload stood.
    return "(never shown) " + state().text;
  }

  Submitter submitter_;
  TempDir dir_;
};

// The arguments are the number of files, how many must be sent, their bytes, and how many the pool
// has. In the last case 1 + 1 is less than 3, as a file equal to another counts in neither.
TEST(ProjectUploadTextTest, TheThreeTexts) {
  EXPECT_EQ(project_upload_text(3, 0, 0, 3), "The pool already has all 3 files: nothing to upload.");
  EXPECT_EQ(project_upload_text(4, 4, 12345678, 0), "Uploading 4 files (12.3 MB)…");
  EXPECT_EQ(project_upload_text(3, 1, 150000, 1),
            "Uploading 1 of 3 files (0.1 MB); the pool already has the other 1.");
}

TEST(MegabytesTextTest, OneDecimalOfDecimalMegabytes) {
  // A megabyte is 1,000,000 bytes. 150000 is 0.15 and shows as "0.1", so a tie is not rounded up
  // here.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0"}, {12345678, "12.3"}, {49999, "0.0"}, {150000, "0.1"}, {2'000'000'000, "2000.0"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(megabytes_text(bytes), text) << bytes;
}

TEST_F(DedupUploadTest, BlobThePoolLacksIsSentAndCompleted) {
  const std::string bytes = std::string(300000, 'b') + "\x00\xff end";
  write_file(dir_.path() / "scene.blend", bytes);
  auto answer = upload_blob(submitter_, client(), dir_.path() / "scene.blend", "blend");
  ASSERT_TRUE(answer) << answer.error();
  const std::string sha = sha256_hex(bytes);
  EXPECT_EQ((*answer)["sha256"], sha);
  EXPECT_EQ((*answer)["blend_version"], "3.4.1");

  // The offer carries just the kind, hash and size, so the pool can decide before any content is
  // sent.
  const auto offers = pool_->requests_to("POST", "/api/blobs/uploads");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["body"], R"({"kind":"blend","sha256":")" + sha + R"(","size":)" +
                                   std::to_string(bytes.size()) + "}");
  EXPECT_EQ(offers[0]["headers"]["content-type"], "application/json");
  // The id in the path comes from the pool's answer to the offer; the request itself has no body.
  const auto done = pool_->requests_to("POST", "/api/blobs/uploads/up1/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["body"], "");
  auto puts = put_bodies();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0], bytes);
  // A finished upload_blob leaves the state at "uploading" with its last text, so the caller has
  // to move it on.
  const auto now = state();
  EXPECT_EQ(now.state, "uploading");
  EXPECT_EQ(now.text, "The pool is checking the upload…");
  EXPECT_EQ(now.progress, 1.0);
}

TEST_F(DedupUploadTest, BlobThePoolHasIsNotSent) {
  const std::string bytes = "already there";
  pool_has(bytes);
  write_file(dir_.path() / "p.zip", bytes);
  auto answer = upload_blob(submitter_, client(), dir_.path() / "p.zip", "zip");
  ASSERT_TRUE(answer) << answer.error();
  // The answer to the offer is itself the result here, and the state stays as it was before
  // sending.
  EXPECT_EQ((*answer)["exists"], true);
  EXPECT_EQ(count("PUT", "/"), 0u);
  EXPECT_EQ(count("POST", "/api/blobs/uploads/"), 0u);
  EXPECT_EQ(state().progress, 0.0);
  EXPECT_EQ(state().text, "Checking whether the pool already has this file…");
}

TEST_F(DedupUploadTest, OnlyTheValueTrueMeansTheContentExists) {
  write_file(dir_.path() / "a.blend", "abc");
  for (const json& exists : {json("true"), json(1)}) {
    // Clears the recorded requests, so the count of one PUT below holds for each round.
    pool_->reset();
    // The answer holds an upload address that the pool doesn't serve. The 404 and the recorded PUT
    // show that the text "true" and the number 1 both led to sending.
    pool_->fault({{"method", "POST"}, {"path", "^/api/blobs/uploads$"}, {"status", 200},
                  {"body", json{{"exists", exists}, {"upload", {{"url", "/elsewhere"}}}}.dump()}});
    auto answer = upload_blob(submitter_, client(), dir_.path() / "a.blend", "blend");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "upload: Not Found (HTTP 404)") << exists.dump();
    EXPECT_EQ(pool_->requests_to("PUT", "/elsewhere").size(), 1u) << exists.dump();
  }
}

TEST_F(DedupUploadTest, TheTextShowsTheSizeWhileTheFileGoesOut) {
  write_file(dir_.path() / "big.blend", std::string(12345678, 'x'));
  // Holds the PUT open long enough for the polling below to see the text.
  pool_->fault({{"method", "PUT"}, {"delay", 1.5}});
  // The lambda uses the test's members by reference; running.get() waits for it to end before they
  // go away.
  auto running = std::async(std::launch::async, [&] {
    return upload_blob(submitter_, client(), dir_.path() / "big.blend", "blend");
  });
  EXPECT_EQ(wait_for_text("Uploading"), "Uploading 12.3 MB…");
  auto answer = running.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(state().progress, 1.0);
}

TEST_F(DedupUploadTest, EmptyFileAndAnUploadIdThatIsNoString) {
  write_file(dir_.path() / "empty.blend", "");
  // Makes the pool answer with a number as upload id, which is treated as an empty id.
  pool_->call("submit_config", {{"upload_answer_extra", {{"upload_id", 5}}}});
  auto answer = upload_blob(submitter_, client(), dir_.path() / "empty.blend", "blend");
  ASSERT_FALSE(answer);
  // The id is empty, so the path holds two slashes in a row.
  EXPECT_EQ(pool_->requests_to("POST", "/api/blobs/uploads//done").size(), 1u);
  EXPECT_EQ(answer.error(), "unknown upload (HTTP 404)");
  // The empty file was still sent, as one PUT with an empty body, before the completion was
  // refused.
  EXPECT_EQ(put_bodies(), (std::vector<std::string>{""}));
  EXPECT_EQ(state().progress, 0.0) << "nothing read over a total of at least 1";
}

TEST_F(DedupUploadTest, BlobFailures) {
  // The file is read before the pool is asked, so a missing one causes no request at all.
  auto absent = upload_blob(submitter_, client(), dir_.path() / "absent.blend", "blend");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), std::strerror(ENOENT));
  EXPECT_TRUE(pool_->requests().empty());

  write_file(dir_.path() / "a.blend", "abc");
  pool_->fault({{"method", "POST"}, {"path", "^/api/blobs/uploads$"}, {"status", 500},
                {"body", R"({"detail":"disk full"})"}});
  EXPECT_EQ(upload_blob(submitter_, client(), dir_.path() / "a.blend", "blend").error(), "disk full (HTTP 500)");

  // A fault is used up by the request it hits, so the earlier 500 doesn't return here and the
  // third upload gets past its offer to the PUT.
  pool_->fault({{"method", "POST"}, {"path", "^/api/blobs/uploads$"}, {"cut", true}});
  auto cut = upload_blob(submitter_, client(), dir_.path() / "a.blend", "blend");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("can't reach the server: ")) << cut.error();

  pool_->fault({{"method", "PUT"}, {"status", 403}, {"body", "expired"}});
  EXPECT_EQ(upload_blob(submitter_, client(), dir_.path() / "a.blend", "blend").error(),
            "upload: expired (HTTP 403)");
  // The slash at the end of the prefix leaves out the offers, so this counts completions over the
  // whole test.
  EXPECT_EQ(count("POST", "/api/blobs/uploads/"), 0u) << "no completion after a failed PUT";
}

TEST_F(DedupUploadTest, ListsDepthFirstByTheBytesOfNames) {
  const fs::path project = dir_.path() / "project";
  // Written out of order, so the sorting must come from the listing itself.
  for (const char* name : {"scene.blend", "assets/002/b.png", "assets/001/9.png", "assets/001/10.png", "B.png",
                           "a.png"})
    write_file(project / name, name);
  fs::create_directories(project / "assets" / "003");
  std::vector<ProjectFile> files;
  ASSERT_TRUE(list_project_files(project, project, files));
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.name);
  // Names compare byte by byte: "B" (0x42) comes before "a" (0x61), and "10.png" before "9.png". A
  // folder is walked at its own place among its neighbours, and the empty assets/003 adds nothing.
  // Names are relative to the project and use forward slashes.
  EXPECT_EQ(names, (std::vector<std::string>{"B.png", "a.png", "assets/001/10.png", "assets/001/9.png",
                                             "assets/002/b.png", "scene.blend"}));
  EXPECT_EQ(files[2].path, project / "assets/001/10.png");
  std::vector<ProjectFile> none;
  EXPECT_FALSE(list_project_files(dir_.path() / "absent", dir_.path(), none));
}

// Three files with two distinct contents: B.png and a.png are equal, so tests can tell files from
// contents.
class ProjectUploadTest : public DedupUploadTest {
 protected:
  void SetUp() override {
    DedupUploadTest::SetUp();
    project_ = dir_.path() / "project";
    write_file(project_ / "B.png", same_);
    write_file(project_ / "a.png", same_);
    write_file(project_ / "scene.blend", scene_);
  }
  fs::path project_;
  // Set when the fixture is built, before SetUp writes them to disk. The sizes show up in expected
  // texts: 150000 bytes is "0.1 MB", and the scene has 18 bytes.
  const std::string same_ = std::string(150000, 'i');
  const std::string scene_ = "BLENDER-v304 scene";
};

TEST_F(ProjectUploadTest, EqualFilesAreSentOnceAndOnlyWhatThePoolLacks) {
  // With the scene known and the two pictures equal, one PUT is left for three files.
  pool_has(scene_);
  pool_->fault({{"method", "PUT"}, {"delay", 1.5}});
  auto running = std::async(std::launch::async, [&] { return upload_project_files(submitter_, client(), project_); });
  EXPECT_EQ(wait_for_text("Uploading"), "Uploading 1 of 3 files (0.1 MB); the pool already has the other 1.");
  auto sent = running.get();
  ASSERT_EQ(sent.outcome, ProjectUpload::Outcome::answered) << sent.error;
  EXPECT_TRUE(sent.answer["sha256"].is_string());
  EXPECT_EQ(put_bodies(), (std::vector<std::string>{same_}));
  EXPECT_EQ(state().progress, 1.0);
  EXPECT_EQ(state().text, "The pool is putting the project together…");

  const std::string same = sha256_hex(same_), scene = sha256_hex(scene_);
  const auto asked = pool_->requests_to("POST", "/api/projects/files");
  ASSERT_EQ(asked.size(), 1u);
  // The offer lists all three files in listing order, the equal ones twice, and without their
  // paths.
  EXPECT_EQ(asked[0]["body"], R"({"files":[{"sha256":")" + same + R"(","size":150000},{"sha256":")" + same +
                                  R"(","size":150000},{"sha256":")" + scene + R"(","size":18}]})");
  const auto assembled = pool_->requests_to("POST", "/api/projects");
  ASSERT_EQ(assembled.size(), 1u);
  // The upload id goes to B.png, the first of the equal files. a.png refers to the same content by
  // hash alone, and so does the scene the pool already had.
  EXPECT_EQ(assembled[0]["body"], R"({"files":[{"path":"B.png","sha256":")" + same +
                                      R"(","size":150000,"upload_id":"up1"},{"path":"a.png","sha256":")" + same +
                                      R"(","size":150000},{"path":"scene.blend","sha256":")" + scene +
                                      R"(","size":18}]})");
}

TEST_F(ProjectUploadTest, NothingToSendWhenThePoolHasEverything) {
  pool_has(same_);
  pool_has(scene_);
  auto sent = upload_project_files(submitter_, client(), project_);
  ASSERT_EQ(sent.outcome, ProjectUpload::Outcome::answered) << sent.error;
  EXPECT_EQ(count("PUT", "/"), 0u);
  EXPECT_EQ(state().progress, 0.0);
}

TEST_F(ProjectUploadTest, EverythingNewIsOneUploadWithOneProgress) {
  // Makes four files with three distinct contents: 150000 + 50000 + 18 bytes, shown as 0.2 MB. The
  // text counts three, so the second copy isn't mentioned.
  write_file(project_ / "assets" / "001" / "c.exr", std::string(50000, 'c'));
  pool_->fault({{"method", "PUT"}, {"delay", 1.5}});
  auto running = std::async(std::launch::async, [&] { return upload_project_files(submitter_, client(), project_); });
  EXPECT_EQ(wait_for_text("Uploading"), "Uploading 3 files (0.2 MB)…");
  auto sent = running.get();
  ASSERT_EQ(sent.outcome, ProjectUpload::Outcome::answered) << sent.error;
  EXPECT_EQ(put_bodies().size(), 3u);
  EXPECT_EQ(state().progress, 1.0);
}

TEST_F(ProjectUploadTest, PoolsWithoutProjectUploadsAndFailures) {
  // From the offer, these two statuses mean that the pool has no project uploads. They get an
  // outcome of their own, so a caller can tell this from a failure.
  for (int status : {404, 405}) {
    pool_->reset();
    pool_->call("submit_config", {{"projects", status}});
    auto sent = upload_project_files(submitter_, client(), project_);
    EXPECT_EQ(sent.outcome, ProjectUpload::Outcome::not_supported) << status;
    EXPECT_EQ(count("PUT", "/"), 0u);
  }
  pool_->reset();
  pool_->fault({{"method", "POST"}, {"path", "^/api/projects/files$"}, {"status", 500}, {"body", "oops"}});
  auto failed = upload_project_files(submitter_, client(), project_);
  EXPECT_EQ(failed.outcome, ProjectUpload::Outcome::failed);
  EXPECT_EQ(failed.error, "oops (HTTP 500)");

  // Here 405 is a failure like any other.
  pool_->reset();
  // The pattern is anchored at both ends, so it hits the assembly request and lets the offer
  // through.
  pool_->fault({{"method", "POST"}, {"path", "^/api/projects$"}, {"status", 405}, {"body", R"({"detail":"no"})"}});
  auto refused = upload_project_files(submitter_, client(), project_);
  EXPECT_EQ(refused.outcome, ProjectUpload::Outcome::failed);
  EXPECT_EQ(refused.error, "no (HTTP 405)");

  // The first failed PUT stops the rest.
  pool_->reset();
  // The count of -1 keeps the fault in force for later PUTs too, so a single recorded PUT shows
  // that the upload itself stopped.
  pool_->fault({{"method", "PUT"}, {"status", 500}, {"body", "gone"}, {"times", -1}});
  auto stopped = upload_project_files(submitter_, client(), project_);
  EXPECT_EQ(stopped.error, "upload: gone (HTTP 500)");
  EXPECT_EQ(count("PUT", "/"), 1u);
  EXPECT_EQ(count("POST", "/api/projects"), 1u) << "only /api/projects/files";

  auto absent = upload_project_files(submitter_, client(), dir_.path() / "absent");
  EXPECT_EQ(absent.error, std::strerror(ENOENT));
}

TEST_F(ProjectUploadTest, AnswerWithoutUploadsWantsNothing) {
  // An empty list, an array and null all name no uploads. They count as nothing to send, not as an
  // error, and the assembly is still requested.
  for (const char* body : {R"({"uploads":[]})", R"([1])", R"(null)"}) {
    pool_->reset();
    pool_->fault({{"method", "POST"}, {"path", "^/api/projects/files$"}, {"status", 200}, {"body", body}});
    auto sent = upload_project_files(submitter_, client(), project_);
    // The pool refuses the assembly, as nothing of the project was sent.
    EXPECT_EQ(sent.outcome, ProjectUpload::Outcome::failed) << body;
    EXPECT_EQ(count("PUT", "/"), 0u) << body;
    const auto assembled = pool_->requests_to("POST", "/api/projects");
    ASSERT_EQ(assembled.size(), 1u);
    EXPECT_EQ(assembled[0]["body"].get<std::string>().find("upload_id"), std::string::npos);
  }
}

// Hashing a project is spread over a few threads; when the system refuses to
// start them, the submission thread hashes alone.
TEST(ProjectHashing, GoesOnWhenNoThreadCanBeStarted) {
  // With fewer than two cores, or with 0 for an unknown number, no refused helper thread could be
  // tested.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core hashes without helpers";
  // Runs in a child process, so the lack of room for threads can't reach the other tests.
  expect_child_passes("ProjectHashingChild.*");
}

// The child side of GoesOnWhenNoThreadCanBeStarted; skipped in ordinary runs.
TEST(ProjectHashingChild, HashesEveryFileAlone) {
  if (!is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  TempDir project;
  for (const char* name : {"a.blend", "b.png", "c.png"}) write_file(project.path() / name, name);
  // Comes after the files are written, so that just the upload runs under the limit.
  ASSERT_TRUE(leave_no_room_for_threads(4 << 20));

  // No pool listens here: the files are hashed, then the offer fails.
  Submitter submitter;
  // std::thread throws when it can't start. Getting as far as the connection error shows that this
  // was caught and the hashing still finished.
  auto sent = upload_project_files(submitter, new_api_client("https://127.0.0.1:9", "key"),
                                   project.path());
  EXPECT_EQ(sent.outcome, ProjectUpload::Outcome::failed);
  EXPECT_TRUE(sent.error.starts_with("can't reach the server")) << sent.error;
}

}  // namespace
}  // namespace corvane
