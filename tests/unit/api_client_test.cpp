// The pool API client against the development pool over real HTTPS.
#include "shared/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "support/paths.hpp"
#include "support/pool_suite.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Drives the pool client over HTTPS and checks both sides of each exchange: the value or error the
// caller gets, and the requests the pool recorded. Most tests set a fault for a path on the pool,
// make one call, then read the recordings back. Recordings add up within a test, so the loops that
// count requests call pool().reset() first; the pool().call() control calls are not among them. An
// error without a status stands for a call that gave no usable HTTP answer. The agent tests at the
// end reuse this fixture but go below the client, to redirect limits and read time-outs.
class ApiClientTest : public testing::PoolSuite {
 protected:
  // The extra slashes rely on new_api_client trimming them, since the paths given to the calls
  // start with a slash of their own. The default key is the value the download test looks for in
  // the recorded x-api-key header, so the two must change together.
  ApiClient client(const std::string& key = "test-key") {
    return new_api_client(pool_->url() + "//", key);
  }

  // The text of a failed call.
  template <typename T>
  static std::string error_text(const ApiResult<T>& result) {
    // A success gives a fixed text instead of touching error(), so comparing a result that wrongly
    // succeeded fails with a readable message.
    return result.ok() ? "(no error)" : format_api_error(result.error());
  }

  // GoogleTest builds a new fixture object for each test, so this member is constructed anew each
  // time. Within one test the files stay between cases, and some checks depend on that.
  TempDir dir;
};

TEST(ApiError, Texts) {
  EXPECT_EQ(format_api_error({ApiError::Http{"Nope", 403}}), "Nope (HTTP 403)");
  // An empty detail keeps the space before the bracket, so the text starts with a blank. The tests
  // of empty and over-long error bodies expect exactly this form.
  EXPECT_EQ(format_api_error({ApiError::Http{"", 500}}), " (HTTP 500)");
  EXPECT_EQ(format_api_error({ApiError::Unreachable{"timed out"}}),
            "can't reach the server: timed out");
  const ApiError http{ApiError::Http{"x", 409}};
  const ApiError unreachable{ApiError::Unreachable{"x"}};
  EXPECT_EQ(http.status(), 409);
  // Only the Http alternative has a status. Later tests use the missing status to tell a transport
  // failure from an error answer of the pool.
  EXPECT_EQ(unreachable.status(), std::nullopt);
}

TEST(NewApiClient, DropsEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(new_api_client("https://pool.example///", "k").base_url, "https://pool.example");
  // Only the end is trimmed: the leading blank and the slash inside the path both stay.
  EXPECT_EQ(new_api_client(" https://pool.example/api/", "k").base_url,
            " https://pool.example/api");
  // An empty address has no last character to look at and must come back empty.
  EXPECT_EQ(new_api_client("", "").base_url, "");
}

TEST_F(ApiClientTest, RequestCarriesKeyUserAgentAndSortedCompactBody) {
  // The account has to exist before the log-in below can succeed.
  pool().call("add_account",
              {{"email", "ana@example.org"}, {"password", "password1"}, {"name", "Ana"}});
  auto answer = api_request(
      client(""), "POST", "/api/auth/token",
      nlohmann::json{{"password", "password1"}, {"name", "PC \"1\""}, {"email", "ana@example.org"}},
      30);
  ASSERT_TRUE(answer.ok()) << error_text(answer);
  // The key is used as a string for the second request, so the test stops here if it has another
  // type.
  ASSERT_TRUE(answer.value()["api_key"].is_string());
  // The answer names the account, not the "PC \"1\"" that the request sent under the same field
  // name.
  EXPECT_EQ(answer.value()["name"], "Ana");

  const auto requests = pool().requests_to("POST", "/api/auth/token");
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  // The fields were given as password, name, email but arrive as email, name, password:
  // nlohmann::json keeps object keys sorted. The body also has no blanks between its tokens, and
  // the quotes inside the name are escaped.
  EXPECT_EQ(sent["body"],
            R"({"email":"ana@example.org","name":"PC \"1\"","password":"password1"})");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["headers"]["user-agent"], "Corvane-Desktop/0.3.0");
  ASSERT_TRUE(sent["headers"].contains("x-api-key"));  // sent even when empty
  EXPECT_EQ(sent["headers"]["x-api-key"], "");

  // With the key from the log-in, the account record.
  auto me = api_request(client(answer.value()["api_key"]), "GET", "/api/me", std::nullopt, 20);
  ASSERT_TRUE(me.ok()) << error_text(me);
  EXPECT_EQ(me.value()["email"], "ana@example.org");
  const auto get = pool().requests_to("GET", "/api/me");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0]["body"], "");
  // With std::nullopt as the body the request has neither content nor a content type, unlike the
  // POST above.
  EXPECT_FALSE(get[0]["headers"].contains("content-type"));
}

TEST_F(ApiClientTest, AccountRoutesAnswerAsTheClientExpects) {
  auto signup = api_request(
      client(""), "POST", "/api/auth/signup",
      nlohmann::json{{"email", "new@example.org"}, {"name", "New"}, {"password", "password1"}}, 30);
  ASSERT_TRUE(signup.ok()) << error_text(signup);
  // The order of the three account calls matters: this log-in comes after the sign-up but before
  // any confirmation, and the repeated sign-up below conflicts only because the first one went
  // through.
  auto unconfirmed = api_request(
      client(""), "POST", "/api/auth/token",
      nlohmann::json{{"email", "new@example.org"}, {"name", "PC"}, {"password", "password1"}}, 30);
  ASSERT_FALSE(unconfirmed.ok());
  EXPECT_NE(error_text(unconfirmed).find("confirm your email"), std::string::npos)
      << error_text(unconfirmed);
  auto again = api_request(
      client(""), "POST", "/api/auth/signup",
      nlohmann::json{{"email", "new@example.org"}, {"name", "New"}, {"password", "password1"}}, 30);
  // A success counts as 0, so the check fails on the number instead of reading error() from a
  // result that has none.
  EXPECT_EQ(again.ok() ? 0 : *again.error().status(), 409);
  auto no_key = api_request(client("wrong"), "GET", "/api/me", std::nullopt, 20);
  EXPECT_EQ(no_key.ok() ? 0 : *no_key.error().status(), 401);
}

TEST_F(ApiClientTest, ErrorAnswersGiveTheDetailOrTheWholeBody) {
  // The detail is used alone only when the body is an object whose "detail" is a string. A list,
  // an object or a number there, or a body that is no object, gives the body exactly as received:
  // {"detail": 5} with status 409 becomes {"detail": 5} (HTTP 409), blank after the colon
  // included.
  const struct {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {403, R"({"detail": "The pool refused: banned"})", "The pool refused: banned (HTTP 403)"},
      {422, R"({"detail": [{"loc": ["body"], "msg": "bad"}]})",
       R"({"detail": [{"loc": ["body"], "msg": "bad"}]} (HTTP 422))"},
      {400, R"({"detail": {"why": "x"}})", R"({"detail": {"why": "x"}} (HTTP 400))"},
      {409, R"({"detail": 5})", R"({"detail": 5} (HTTP 409))"},
      {404, R"(["detail"])", R"(["detail"] (HTTP 404))"},
      {502, "Bad Gateway from the proxy", "Bad Gateway from the proxy (HTTP 502)"},
      {500, "", " (HTTP 500)"},
  };
  for (const auto& c : cases) {
    pool().fault({{"path", "^/api/me$"}, {"status", c.status}, {"body", c.body}});
    auto answer = api_request(client(), "GET", "/api/me", std::nullopt, 20);
    ASSERT_FALSE(answer.ok()) << c.body;
    EXPECT_EQ(answer.error().status(), c.status);
    EXPECT_EQ(error_text(answer), c.text);
  }
}

TEST_F(ApiClientTest, SuccessBodiesThatAreNotJsonGiveNull) {
  // A success whose body can't be parsed is still a success, with a JSON null as its value.
  // Callers therefore can't tell an empty body from a broken one, and must check the value's type
  // before using its fields.
  const struct {
    int status;
    std::string body;
    nlohmann::json value;
  } cases[] = {
      {200, "", nullptr},
      {200, "<html>hello</html>", nullptr},
      {200, std::string(100000, '[') + std::string(100000, ']'), nullptr},  // nested too deep
      {200, R"({"a": [1, 2.5, "x"]})", {{"a", {1, 2.5, "x"}}}},
      {204, "", nullptr},
      // Redirects are not followed: their body is read like any other.
      {302, R"({"moved": true})", {{"moved", true}}},
  };
  for (const auto& c : cases) {
    // Each case carries the Location header, so the 302 row differs from the others only in its
    // status and body.
    pool().fault({{"path", "^/api/jobs$"},
                  {"status", c.status},
                  {"body", c.body},
                  {"headers", {{"Location", "/api/elsewhere"}}}});
    auto answer = api_request(client(), "GET", "/api/jobs", std::nullopt, 20);
    ASSERT_TRUE(answer.ok()) << error_text(answer);
    EXPECT_EQ(answer.value(), c.value) << c.body;
  }
  // Checked after the loop because the pool isn't reset between cases: one look covers the
  // requests of all rows.
  EXPECT_TRUE(pool().requests_to("GET", "/api/elsewhere").empty());
}

TEST_F(ApiClientTest, AnswerCapIsTenMebibytes) {
  pool().fault({{"path", "^/api/jobs$"}, {"big", kAnswerCap}});
  auto at_cap = api_request(client(), "GET", "/api/jobs", std::nullopt, 60);
  ASSERT_TRUE(at_cap.ok()) << error_text(at_cap);
  // The cap counts the whole body and is inclusive. The wrapper {"pad":""} takes 10 bytes, 8
  // before the text and 2 after it, so a body of exactly kAnswerCap bytes holds a text of
  // kAnswerCap - 10.
  EXPECT_EQ(at_cap.value()["pad"].get<std::string>().size(), kAnswerCap - 10);

  pool().fault({{"path", "^/api/jobs$"}, {"big", kAnswerCap + 1}});
  auto over = api_request(client(), "GET", "/api/jobs", std::nullopt, 60);
  ASSERT_FALSE(over.ok());
  // One byte more turns the call into a failure without a status, although the pool did answer.
  // The body is not handed over shortened.
  EXPECT_EQ(over.error().status(), std::nullopt);
  EXPECT_TRUE(error_text(over).starts_with("can't reach the server: ")) << error_text(over);

  // An error answer whose body is too long has an empty detail.
  pool().fault({{"path", "^/api/jobs$"}, {"big", kAnswerCap + 1}, {"status", 500}});
  auto error = api_request(client(), "GET", "/api/jobs", std::nullopt, 60);
  ASSERT_FALSE(error.ok());
  // Here the status is kept while the body is dropped, so a caller still learns that the server
  // answered with 500.
  EXPECT_EQ(error_text(error), " (HTTP 500)");
}

TEST_F(ApiClientTest, BrokenAndSlowAnswersAreUnreachableWithinTheTimeout) {
  // A body cut off midway.
  pool().fault({{"path", "^/api/me$"},
                {"status", 200},
                {"body", R"({"balance": 12345678901234567890})"},
                {"cut", true}});
  auto cut = api_request(client(), "GET", "/api/me", std::nullopt, 20);
  ASSERT_FALSE(cut.ok());
  // The head already said 200, but a body that ends early must not count as an answer, so the
  // status is absent.
  EXPECT_EQ(cut.error().status(), std::nullopt) << error_text(cut);

  // No answer at all within the time-out.
  pool().fault({{"path", "^/api/me$"}, {"delay", 8}});
  auto start = Clock::now();
  auto slow = api_request(client(), "GET", "/api/me", std::nullopt, 2);
  // The bound lies between the 2 s time-out and the pool's 8 s delay. A call that waited for the
  // answer would miss it, while a slow machine still has 4 s to spare.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(error_text(slow).starts_with("can't reach the server: ")) << error_text(slow);

  // The head in time but the body stalls: the time-out covers the body too.
  pool().fault({{"path", "^/api/me$"},
                {"status", 200},
                {"body", R"({"balance": 1, "pad": "xxxxxxxx"})"},
                {"stall", 8}});
  // The clock starts again, otherwise the time spent on the previous call would count against this
  // one.
  start = Clock::now();
  auto stalled = api_request(client(), "GET", "/api/me", std::nullopt, 2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().status(), std::nullopt);
}

TEST_F(ApiClientTest, TransportFailuresAreUnreachable) {
  // A port where nothing listens (the pool's own port + a closed neighbour is
  // not guaranteed free, so use port 1 on loopback).
  auto refused =
      api_request(new_api_client("https://127.0.0.1:1", "k"), "GET", "/api/me", std::nullopt, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(error_text(refused).starts_with("can't reach the server: ")) << error_text(refused);

  // A certificate from a CA that is not trusted.
  ScopedEnv untrusted("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  // The changed variable stays in force until the end of the test, so a call that needs the pool's
  // certificate to be accepted has to come before it.
  auto tls = api_request(client(), "GET", "/api/me", std::nullopt, 10);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().status(), std::nullopt) << error_text(tls);

  // Only http and https addresses are fetched.
  write_file(dir.path() / "secret.txt", "local file");
  // The address and the path join to the name of the file just written. The file exists, so the
  // failure can't be put down to a missing one.
  auto file_url = api_request(new_api_client("file://" + dir.path().string(), ""), "GET",
                              "/secret.txt", std::nullopt, 10);
  EXPECT_FALSE(file_url.ok());
}

// A pool that reads a request and closes the connection without a word: the
// call fails as it does on a fresh connection, and the request went out once,
// also when it came on a connection kept open from an earlier call (where
// libcurl on its own would send it again on a new one).
TEST_F(ApiClientTest, ConnectionClosedWithoutAnAnswerFailsTheCallWithoutSendingAgain) {
  const auto file = dir.path() / "out";
  // The upload case reads this file, so it has to exist for that request to be sent at all.
  write_file(file, "png");
  // Each row names one kind of call and the request that the pool will leave unanswered. That
  // request needn't be the first one of the call: in the redirect row it is the second.
  const struct {
    const char* name;
    std::string method;
    std::string closing;  // how the path the pool leaves unanswered begins
    std::function<std::string(const ApiClient&)> call;
  } cases[] = {
      {"POST", "POST", "/api/chunks/c1/complete",
       [&](const ApiClient& c) {
         return error_text(api_request(c, "POST", "/api/chunks/c1/complete",
                                       nlohmann::json{{"output", "frame.png"}}, 20));
       }},
      {"GET", "GET", "/api/me",
       [&](const ApiClient& c) {
         return error_text(api_request(c, "GET", "/api/me", std::nullopt, 20));
       }},
      {"download", "GET", "/api/blobs/abc",
       [&](const ApiClient& c) {
         auto done = api_download(c, "/api/blobs/abc", file);
         return done.ok() ? "(no error)" : format_api_error(done.error());
       }},
      {"download after its redirect", "GET", "/_presigned/download/x",
       [&](const ApiClient& c) {
         // Set inside the call, which the loop makes after pool().reset(), so both runs of this
         // row have their redirect.
         pool().fault({{"path", "^/api/blobs/abc$"},
                       {"status", 302},
                       {"headers", {{"Location", "/_presigned/download/x"}}}});
         auto done = api_download(c, "/api/blobs/abc", file);
         return done.ok() ? "(no error)" : format_api_error(done.error());
       }},
      {"upload", "PUT", "/_presigned/upload/",
       [&](const ApiClient& c) {
         auto done = upload_presigned(
             c, pool().call("presign_upload")["upload"], file, [](std::uint64_t) {}, [] {});
         return done.ok() ? "(no error)" : format_api_error(done.error());
       }},
  };
  for (const auto& c : cases) {
    // Each row runs twice, because the danger of a silent resend exists only on a kept connection,
    // while the caller should see the same error in both runs.
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reused ? " on a reused connection" : " on a new one"));
      pool().reset();
      // The warm-up and the call under test go through this same object. The connection check at
      // the end of the loop shows whether the second request really reused the first one's
      // connection.
      const ApiClient shared = client();
      if (reused) {
        pool().fault({{"path", "^/api/warm$"}, {"status", 200}, {"body", "{}"}});
        auto warm = api_request(shared, "GET", "/api/warm", std::nullopt, 20);
        ASSERT_TRUE(warm.ok()) << error_text(warm);
      }
      // The path serves as a prefix here and in the count below, since an upload address ends in a
      // token that is known only once the upload has been created.
      pool().fault({{"method", c.method}, {"path", "^" + c.closing}, {"close", true}});
      // The part after the colon is libcurl's own message for a connection that closed before any
      // byte of an answer.
      EXPECT_EQ(c.call(shared), "can't reach the server: Empty reply from server");

      nlohmann::json closed = nlohmann::json::array();
      // The recordings also hold the warm-up and, in one row, the redirecting request, so only
      // those that match the row's method and path are counted.
      for (const auto& request : pool().requests())
        if (request["method"] == c.method &&
            request["path"].get<std::string>().starts_with(c.closing))
          closed.push_back(request);
      // Two entries would mean that the request was repeated, which for a POST could carry out the
      // action twice.
      EXPECT_EQ(closed.size(), 1u) << pool().requests().dump(1);
      // The size check above doesn't stop the test, so the list may be empty here and closed[0]
      // must be guarded.
      if (reused && !closed.empty()) {
        // Without this check the reused run could pass on a fresh connection and prove nothing
        // about resending.
        EXPECT_EQ(closed[0]["connection"], pool().requests_to("GET", "/api/warm")[0]["connection"])
            << "the request did not come on the kept connection";
      }
    }
  }
}

TEST_F(ApiClientTest, DownloadFollowsOneRedirectWithoutTheKey) {
  // The Location may be a bare path or a full address, and the download has to reach the same
  // place from either.
  for (bool absolute : {false, true}) {
    pool().reset();
    const std::string url =
        pool().call("presign_download", {{"data", "scene bytes"}, {"absolute", absolute}})["url"];
    pool().fault({{"path", "^/api/blobs/abc$"},
                  {"status", 302},
                  {"body", "moved"},
                  {"headers", {{"Location", url}}}});
    const auto file = dir.path() / "scene.part";
    // The old content has 22 bytes and the new one 11, so writing over it without shortening the
    // file would leave a visible tail.
    write_file(file, "old and longer content");
    auto done = api_download(client(), "/api/blobs/abc", file);
    ASSERT_TRUE(done.ok()) << error_text(done);
    EXPECT_EQ(read_file(file), "scene bytes");

    const auto requests = pool().requests();
    // Exactly the redirecting request and its target. The size is asserted because both entries
    // are indexed below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["headers"]["x-api-key"], "test-key");
    // Cutting at "/_presigned/" removes the scheme and host of an absolute address, so both rounds
    // compare a plain path.
    EXPECT_EQ(requests[1]["path"], url.substr(url.find("/_presigned/")));
    // The key belongs to the pool's API. The presigned address carries its own permission, so the
    // key must not travel along with the redirect.
    EXPECT_FALSE(requests[1]["headers"].contains("x-api-key"));
    EXPECT_EQ(requests[1]["headers"]["user-agent"], "Corvane-Desktop/0.3.0");
  }
}

TEST_F(ApiClientTest, DownloadSavesADirectAnswerAndRefusesASecondRedirect) {
  // The control takes bytes as the code points of a text: U+00FF is byte FF.
  const std::string url =
      pool().call("presign_download", {{"data", std::string("\x00\x01\xc3\xbf", 4)}})["url"];
  const auto file = dir.path() / "direct";
  auto direct = api_download(client(), url, file);
  ASSERT_TRUE(direct.ok()) << error_text(direct);
  // Four bytes go in and three come out: C3 BF is the UTF-8 form of U+00FF and is stored as the
  // single byte FF. The explicit lengths are needed because the text starts with a zero byte,
  // where a plain C string would end.
  EXPECT_EQ(read_file(file), std::string("\x00\x01\xff", 3));

  // A second redirect is neither followed nor saved: its body is no
  // caller's file. A file already there is left as it was, and none is made.
  const auto redirect_twice = [&](int status) {
    // The first hop is a 301 in each round; only the status of the second one varies.
    pool().reset();
    pool().fault({{"path", "^/api/blobs/abc$"},
                  {"status", 301},
                  {"headers", {{"Location", "/_presigned/download/x"}}}});
    pool().fault({{"path", "^/_presigned/download/x$"},
                  {"status", status},
                  {"body", "second redirect"},
                  {"headers", {{"Location", "/api/blobs/abc"}}}});
  };
  // 304 is treated like the real redirects: as the second answer it ends the download with the
  // same error.
  for (int status : {301, 302, 303, 304, 307, 308}) {
    redirect_twice(status);
    auto twice = api_download(client(), "/api/blobs/abc", file);
    ASSERT_FALSE(twice.ok()) << status;
    EXPECT_EQ(twice.error().status(), std::nullopt) << status;
    EXPECT_EQ(error_text(twice),
              "can't reach the server: the download was redirected a second time (HTTP " +
                  std::to_string(status) + "), and only one redirect is followed");
    // The file still holds the bytes of the direct download above, so the refused answer neither
    // replaced nor emptied it.
    EXPECT_EQ(read_file(file), std::string("\x00\x01\xff", 3)) << status;
    // The first request and its target. A third would mean that the second Location was followed.
    EXPECT_EQ(pool().requests().size(), 2u) << status;
  }
  redirect_twice(302);
  EXPECT_FALSE(api_download(client(), "/api/blobs/abc", dir.path() / "fresh").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh"));
}

TEST_F(ApiClientTest, DownloadReplacesALinkAtItsNameWithANewFile) {
  TempDir elsewhere;
  const auto outside = elsewhere.path() / "outside";
  write_file(outside, "not the download's");
  const auto file = dir.path() / "scene.part";
  // Opening this name for writing would go through the link and overwrite a file in another
  // directory.
  std::filesystem::create_symlink(outside, file);
  const std::string url = pool().call("presign_download", {{"data", "scene bytes"}})["url"];
  auto done = api_download(client(), url, file);
  ASSERT_TRUE(done.ok()) << error_text(done);
  EXPECT_EQ(read_file(outside), "not the download's");
  // symlink_status looks at the name itself. Plain status would follow the link and report a
  // regular file even if the link were still there.
  EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular);
  EXPECT_EQ(read_file(file), "scene bytes");
}

TEST_F(ApiClientTest, DownloadFailures) {
  const auto file = dir.path() / "out";
  // An error answer: no file is made.
  pool().fault(
      {{"path", "^/api/blobs/abc$"}, {"status", 404}, {"body", R"({"detail": "No such blob"})"}});
  auto missing = api_download(client(), "/api/blobs/abc", file);
  EXPECT_EQ(error_text(missing), "No such blob (HTTP 404)");
  // The three failures up to the cut-off download must leave no file, and they share one name, so
  // a file left by one would show up in the next.
  EXPECT_FALSE(std::filesystem::exists(file));

  // A redirect without Location fetches an empty address.
  pool().fault({{"path", "^/api/blobs/abc$"}, {"status", 302}});
  auto nowhere = api_download(client(), "/api/blobs/abc", file);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().status(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The second answer's error.
  pool().fault({{"path", "^/api/blobs/abc$"},
                {"status", 302},
                {"headers", {{"Location", "/_presigned/download/gone"}}}});
  auto gone = api_download(client(), "/api/blobs/abc", file);
  // The detail comes from the redirect's target, so the caller sees why the storage refused and
  // not the 302 before it.
  EXPECT_EQ(error_text(gone), "unknown download (HTTP 404)");

  // Cut off midway: the part written stays.
  const std::string body(200000, 'b');
  pool().fault({{"path", "^/api/blobs/abc$"}, {"status", 200}, {"body", body}, {"cut", true}});
  auto cut = api_download(client(), "/api/blobs/abc", file);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().status(), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(file));
  // The pool sends half of the 200000 bytes, and those 100000 remain on disk. A file at the target
  // name is therefore no sign of success; callers have to look at the result.
  EXPECT_EQ(read_file(file), std::string(body.size() / 2, 'b'));

  // A file that cannot be made.
  const std::string url = pool().call("presign_download", {{"data", "x"}})["url"];
  // The download doesn't create missing parent folders, so a caller has to make them first.
  auto no_folder = api_download(client(), url, dir.path() / "no" / "such" / "folder");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_NE(error_text(no_folder).find("No such file or directory"), std::string::npos)
      << error_text(no_folder);
}

TEST_F(ApiClientTest, DownloadStreamsLargeBodiesWhole) {
  std::string content;
  // Counting numbers make each stretch of the content different, so a lost, repeated or swapped
  // block would change it. The loop stops once at least 5 MiB are reached.
  for (int i = 0; content.size() < (5u << 20); ++i) content += std::to_string(i) + "\n";
  write_file(dir.path() / "source", content);
  const std::string url =
      pool().call("presign_download", {{"file", (dir.path() / "source").string()}})["url"];
  pool().fault({{"path", "^/api/blobs/big$"}, {"status", 307}, {"headers", {{"Location", url}}}});
  auto done = api_download(client(), "/api/blobs/big", dir.path() / "copy");
  ASSERT_TRUE(done.ok()) << error_text(done);
  // Compared as a plain condition, so a mismatch doesn't print two texts of 5 MiB.
  EXPECT_TRUE(read_file(dir.path() / "copy") == content);
}

TEST_F(ApiClientTest, UploadSendsTheFileWithSortedHeadersThenItsLength) {
  // Two of these headers are traps: the length 999 doesn't match the file, and the value 7 is a
  // number where a header needs text.
  const auto created = pool().call("presign_upload", {{"headers",
                                                       {{"x-amz-meta-b", "2"},
                                                        {"Content-Type", "image/png"},
                                                        {"x-amz-meta-a", 7},
                                                        {"Content-Length", "999"}}}});
  const std::string token = created["token"];
  const auto file = dir.path() / "frame.png";
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  write_file(file, content);

  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> reads;
  int progress = 0;
  // The first callback gets the size of each read, the second only learns that one happened.
  // Summing the sizes must give the file's length, as the closing read adds 0.
  auto done = upload_presigned(
      client(), created["upload"], file, [&](std::uint64_t n) { bytes += n, reads.push_back(n); },
      [&] { ++progress; });
  ASSERT_TRUE(done.ok()) << error_text(done);
  EXPECT_EQ(bytes, content.size());
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), 0u);  // the read that found the end is reported too
  // Both callbacks run equally often, also for the closing read of 0 bytes.
  EXPECT_EQ(progress, static_cast<int>(reads.size()));

  const auto received = pool().call("uploads")[token];
  EXPECT_TRUE(received["body"].get<std::string>() == content);
  const auto requests = pool().requests_to("PUT", "/_presigned/upload/" + token);
  ASSERT_EQ(requests.size(), 1u);
  const auto& headers = requests[0]["headers"];
  EXPECT_FALSE(headers.contains("x-api-key"));
  // The file's real size replaces the 999 that came with the upload's headers.
  EXPECT_EQ(headers["content-length"], std::to_string(content.size()));
  // The length is known in advance, so the body must not go out in chunked form.
  EXPECT_FALSE(headers.contains("transfer-encoding"));
  EXPECT_EQ(headers["x-amz-meta-a"], "");  // a number is sent as an empty value
  EXPECT_EQ(headers["content-type"], "image/png");
  std::vector<std::string> order;
  // header_order keeps the names as they were sent, while the keys of "headers" are lower case.
  // Names outside this filter are left out of the comparison.
  for (const auto& name : requests[0]["header_order"]) {
    const std::string n = name;
    if (n == "Content-Type" || n.starts_with("x-amz") || n == "Content-Length") order.push_back(n);
  }
  // Upper case sorts before lower case, so Content-Type comes before the x-amz names, and the
  // computed length follows last. A second Content-Length, taken from the upload's headers, would
  // show up here as an extra entry.
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "x-amz-meta-a", "x-amz-meta-b",
                                             "Content-Length"}));
}

TEST_F(ApiClientTest, UploadOfAnEmptyFileAndOfAnAbsoluteAddress) {
  const auto created = pool().call("presign_upload", {{"absolute", true}});
  const auto file = dir.path() / "empty";
  write_file(file, "");
  std::vector<std::uint64_t> reads;
  auto done = upload_presigned(
      client(), created["upload"], file, [&](std::uint64_t n) { reads.push_back(n); }, [] {});
  ASSERT_TRUE(done.ok()) << error_text(done);
  // The very first read already finds the end, so an empty file still reports once, with 0.
  EXPECT_EQ(reads, std::vector<std::uint64_t>{0});
  const auto received = pool().call("uploads")[created["token"].get<std::string>()];
  EXPECT_EQ(received["body"], "");
  // The length is sent even when it is zero, rather than left out.
  EXPECT_EQ(received["headers"]["content-length"], "0");
}

TEST_F(ApiClientTest, UploadFailures) {
  const auto file = dir.path() / "frame.png";
  write_file(file, "png");
  const auto nothing = [](std::uint64_t) {};
  const auto none = [] {};

  auto missing = upload_presigned(client(), pool().call("presign_upload")["upload"],
                                  dir.path() / "missing", nothing, none);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(error_text(missing).starts_with("can't reach the server: ")) << error_text(missing);
  // A local file that can't be read fails the call before anything is sent, though the error has
  // the same form as a network failure. This has to be checked before the uploads below reach the
  // pool.
  EXPECT_TRUE(pool().requests().empty());

  // The upload description comes from a server, so a "url" that is no string has to end in an
  // error without a status, and so does not throw.
  auto no_url = upload_presigned(client(), nlohmann::json{{"url", 5}}, file, nothing, none);
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().status(), std::nullopt);

  auto not_object = upload_presigned(client(), nlohmann::json("x"), file, nothing, none);
  EXPECT_FALSE(not_object.ok());

  auto refused = upload_presigned(client(), nlohmann::json{{"url", "/_presigned/upload/unknown"}},
                                  file, nothing, none);
  EXPECT_EQ(error_text(refused), "unknown upload (HTTP 404)");
}

TEST_F(ApiClientTest, ClientFromSettingsWantsAStoredKey) {
  ScopedEnv home("CORVANE_DESKTOP_HOME", dir.path().c_str());
  Settings settings = default_settings();
  settings.server = "https://client-from-settings.example/";
  settings.name = "Ana";
  save_settings(settings);
  // The settings are saved but no key is stored yet, so the server address alone must not be
  // enough.
  auto none = client_from_settings();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Not logged in.");

  // The first half of the test has already run, so a machine without a keyring skips only the part
  // that needs one.
  if (!store_api_key(settings.server, "stored-key").ok()) GTEST_SKIP() << "no keyring here";
  auto found = client_from_settings();
  // Deleted before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the key behind in the keyring.
  delete_api_key(settings.server);
  ASSERT_TRUE(found.ok()) << found.error();
  // The key was stored under the address with its slash and is still found, while the client gets
  // the trimmed address.
  EXPECT_EQ(found->client.base_url, "https://client-from-settings.example");
  EXPECT_EQ(found->client.api_key, "stored-key");
  EXPECT_EQ(found->name, "Ana");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The agent's own knobs, as the Blender download sets them.
class HttpAgentTest : public ApiClientTest {
 protected:
  // The method is left at HttpRequest's default, which the pool records as GET. A timeout of 0
  // sets no overall limit, which the stalled-body test needs.
  HttpOutcome get(HttpAgent& agent, const std::string& path, HttpSink& sink,
                  std::uint64_t timeout = 30) {
    HttpRequest request;
    request.url = pool().url() + path;
    request.timeout_seconds = timeout;
    return agent.perform(request, sink);
  }
};

TEST_F(HttpAgentTest, FollowsRedirectsUpToItsMaximum) {
  // Two redirects lead to the page, the first with a relative Location and the second with an
  // absolute one, so a limit of 2 just suffices and a limit of 1 falls short.
  const auto chain = [&] {
    pool().fault({{"path", "^/a$"}, {"status", 302}, {"headers", {{"Location", "/b"}}}});
    pool().fault(
        {{"path", "^/b$"}, {"status", 301}, {"headers", {{"Location", pool().url() + "/c"}}}});
    pool().fault({{"path", "^/c$"}, {"status", 200}, {"body", "release page"}});
  };
  HttpAgentOptions options;
  options.max_redirects = 2;
  HttpAgent follows(options);
  chain();
  TextSink text(1000);
  const HttpOutcome followed = get(follows, "/a", text);
  ASSERT_FALSE(followed.failure) << *followed.failure;
  EXPECT_EQ(followed.head->status, 200);
  EXPECT_EQ(text.text(), "release page");
  // Each redirect is a new request on the same kept connection, which is no
  // repeated request.
  const auto requests = pool().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);
  EXPECT_EQ(requests[2]["connection"], requests[0]["connection"]);

  // A redirect's target that closes without answering is sent once.
  pool().reset();
  pool().fault({{"path", "^/a$"}, {"status", 302}, {"headers", {{"Location", "/b"}}}});
  pool().fault({{"path", "^/b$"}, {"close", true}});
  TextSink closed_text(1000);
  const HttpOutcome closed = get(follows, "/a", closed_text);
  // The failure of the target ends the whole call, and the counts below show that neither hop was
  // tried again.
  EXPECT_EQ(closed.failure, "Empty reply from server");
  EXPECT_EQ(pool().requests_to("GET", "/a").size(), 1u);
  EXPECT_EQ(pool().requests_to("GET", "/b").size(), 1u);

  pool().reset();
  // The options are changed only after the first agent was built, and a separate agent is made
  // from them for this limit.
  options.max_redirects = 1;
  HttpAgent stops(options);
  chain();
  TextSink short_text(1000);
  // Reaching the limit is a failure, not a success that hands over the last redirect.
  EXPECT_TRUE(get(stops, "/a", short_text).failure.has_value());

  pool().reset();
  HttpAgent never(pool_agent_options());
  chain();
  TextSink not_followed(1000);
  const HttpOutcome first = get(never, "/a", not_followed);
  ASSERT_FALSE(first.failure);
  // With the pool's own options a redirect is an ordinary answer: no failure, and the Location is
  // left for the caller to act on. The header is found by its lower-case name although the pool
  // sent "Location".
  EXPECT_EQ(first.head->status, 302);
  EXPECT_EQ(first.head->header("location"), "/b");
}

TEST_F(HttpAgentTest, ReadTimeoutEndsAStalledBodyWithoutAnOverallLimit) {
  HttpAgentOptions options;
  options.read_timeout = std::chrono::seconds(2);
  HttpAgent agent(options);
  pool().fault(
      {{"path", "^/slow$"}, {"status", 200}, {"body", std::string(4000, 'x')}, {"stall", 10}});
  TextSink text(100000);
  const auto start = Clock::now();
  // Without an overall limit only the 2 s read time-out can end this call; waiting out the stall
  // would take 10 s and miss the bound below.
  const HttpOutcome outcome = get(agent, "/slow", text, /*timeout=*/0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  // A head and a failure can be present together, so a status of 200 doesn't prove that the body
  // is complete. Callers have to check the failure first.
  EXPECT_TRUE(outcome.head.has_value());
  EXPECT_EQ(outcome.failure, "no data arrived for 2 s");
}

TEST_F(HttpAgentTest, PostWithoutBodySendsNoFormContentType) {
  HttpAgent agent(pool_agent_options());
  HttpRequest request;
  request.method = "POST";
  request.url = pool().url() + "/api/nodes/x";
  TextSink text(1000);
  // The outcome is ignored because only the recorded request matters here, whatever the pool
  // answers on this path.
  agent.perform(request, text);
  const auto sent = pool().requests_to("POST", "/api/nodes/x");
  ASSERT_EQ(sent.size(), 1u);
  // libcurl by default labels a POST as form data and may add an Expect header; neither may reach
  // the pool.
  EXPECT_FALSE(sent[0]["headers"].contains("content-type"));
  EXPECT_FALSE(sent[0]["headers"].contains("expect"));
  EXPECT_EQ(sent[0]["body"], "");
}

}  // namespace
}  // namespace corvane
