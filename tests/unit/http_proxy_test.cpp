// Every road to the pool and the download sites, through a real tunnelling
// proxy named by https_proxy as a company network sets it, and against a
// server that offers HTTP/2: what the proxy says is never the server's answer,
// and a request goes out at most once per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/updates.hpp"
#include "blender/getblender.hpp"
#include "platform/updater.hpp"
#include "shared/api_client.hpp"
#include "support/dev_pool.hpp"
#include "support/paths.hpp"
#include "support/tunnel_proxy.hpp"

namespace corvane {
namespace {

using testing::DevPool;
using ::testing::HasSubstr;
using testing::ProxyEnvironment;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TunnelProxy;

template <typename T>
std::string error_text(const ApiResult<T>& result) {
  return result.ok() ? "" : format_api_error(result.error());
}

template <typename T>
std::string error_text(const Result<T>& result) {
  return result.ok() ? "" : result.error();
}

// The program's callers of the HTTP client, each with its own agent kept
// for the lifetime of this object (the Blender download's lives as long as
// the program), so that a second call may go out on a kept connection.
class Roads {
 public:
  explicit Roads(DevPool& pool) : pool_(pool), client_(new_api_client(pool.url(), "test-key")) {
    UpdaterConfig config;
    config.endpoints = {update_feed_address(pool.url())};
    config.timeout_seconds = 20;
    config.public_key = kUpdatePublicKey;
    config.current_version = "0.3.0";
    config.platform = "linux-x86_64";
    updater_ = std::move(build_updater(config).value());
  }

  std::string complete() {
    auto answer = api_request(client_, "POST", "/api/chunks/7/complete",
                              nlohmann::json{{"output", "frame.png"}}, 20);
    if (answer.ok() && !answer.value().is_object())
      return "unexpected answer " + answer.value().dump();
    return error_text(answer);
  }

  // The worker's scene download, straight from the pool or (`storage`)
  // through one redirect to the pool's storage.
  std::string scene(bool storage) {
    pool_.call("worker_config",
               {{"blob_redirect", storage ? nlohmann::json("relative") : nlohmann::json(false)}});
    const std::string sha = pool_.call("put_blob", {{"data", "scene bytes"}});
    const auto file = dir_.path() / (sha + ".part");
    auto done = api_download(client_, "/api/blobs/" + sha, file);
    if (done.ok() && testing::read_file(file) != "scene bytes")
      return "saved " + testing::read_file(file);
    return error_text(done);
  }

  std::string upload() {
    const auto file = dir_.path() / "frame.png";
    testing::write_file(file, "png bytes");
    const auto created = pool_.call("presign_upload");
    auto done = upload_presigned(
        client_, created["upload"], file, [](std::uint64_t) {}, [] {});
    const auto received = pool_.call("uploads")[created["token"].get<std::string>()];
    if (done.ok() && received["body"] != "png bytes") return "the upload did not arrive";
    return error_text(done);
  }

  // The Blender download from the release site, whose archive comes through
  // a redirect the agent follows itself.
  std::string blender() {
    pool_.call("release", {{"redirect", true}});
    TempDir data;
    ScopedEnv home("CORVANE_DESKTOP_HOME", data.path().c_str());
    return error_text(
        getblender::download_newest_blender([](const std::string&) {}, pool_.url() + "/release/"));
  }

  std::string update_check() {
    pool_.call("feed_set", {{"manifest", {{"version", "0.3.0"}}}});
    auto checked = updater_->check();
    if (checked.ok() && checked.value().has_value()) return "an update was found";
    return error_text(checked);
  }

 private:
  DevPool& pool_;
  TempDir dir_;
  ApiClient client_;
  std::unique_ptr<Updater> updater_;
};

std::size_t count_requests(DevPool& pool, const std::string& method, const std::string& begins) {
  std::size_t count = 0;
  for (const auto& request : pool.requests())
    if (request["method"] == method && request["path"].get<std::string>().starts_with(begins))
      ++count;
  return count;
}

class HttpProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = new DevPool;
    proxy_ = new TunnelProxy;
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete pool_;
  }
  void SetUp() override {
    pool_->reset();
    proxy_->reset();
  }

  static DevPool& pool() { return *pool_; }
  static TunnelProxy& proxy() { return *proxy_; }

  // The CONNECTs the proxy tunnelled to the pool.
  static std::size_t tunnels_to_pool() {
    const std::string pool_address = pool().url().substr(std::string("https://").size());
    std::size_t count = 0;
    for (const auto& tunnel : proxy().tunnels())
      if (tunnel["target"] == pool_address && tunnel["tunnelled"] == true) ++count;
    return count;
  }

  static inline DevPool* pool_ = nullptr;
  static inline TunnelProxy* proxy_ = nullptr;
};

struct Road {
  const char* name;
  std::function<std::string(Roads&)> call;
};

const Road kRoads[] = {
    {"a pool call", [](Roads& r) { return r.complete(); }},
    {"a scene download", [](Roads& r) { return r.scene(false); }},
    {"a scene download from storage", [](Roads& r) { return r.scene(true); }},
    {"an upload", [](Roads& r) { return r.upload(); }},
    {"the Blender download", [](Roads& r) { return r.blender(); }},
    {"the update check", [](Roads& r) { return r.update_check(); }},
};

TEST_F(HttpProxyTest, EveryRoadWorksThroughTheProxy) {
  ProxyEnvironment behind_proxy(proxy().url());
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    pool().reset();
    proxy().reset();
    Roads roads(pool());
    EXPECT_EQ(road.call(roads), "");
    EXPECT_GE(tunnels_to_pool(), 1u) << proxy().tunnels().dump();
  }
}

// The pool reads the request and closes the connection without a word, on a
// connection of its own or on one kept from an earlier call (where libcurl
// would send it again on a new one, through a new tunnel).
TEST_F(HttpProxyTest, AnUnansweredRequestGoesOutOnceAndFailsAsWithoutTheProxy) {
  const struct {
    const char* name;
    std::function<std::string(Roads&)> warm;  // the call before, if any
    std::function<std::string(Roads&)> call;
    std::string method;
    std::string closing;  // how the path the pool leaves unanswered begins
  } cases[] = {
      {"complete on a new connection", nullptr, [](Roads& r) { return r.complete(); }, "POST",
       "/api/chunks/7/complete"},
      {"complete on a kept connection", [](Roads& r) { return r.complete(); },
       [](Roads& r) { return r.complete(); }, "POST", "/api/chunks/7/complete"},
      {"a scene download on a kept connection", [](Roads& r) { return r.complete(); },
       [](Roads& r) { return r.scene(false); }, "GET", "/api/blobs/"},
      // The redirect's target goes out on the connection its first request
      // left open.
      {"a scene download from storage", nullptr, [](Roads& r) { return r.scene(true); }, "GET",
       "/_presigned/download/"},
      {"an upload on a new connection", nullptr, [](Roads& r) { return r.upload(); }, "PUT",
       "/_presigned/upload/"},
      {"an upload on a kept connection", [](Roads& r) { return r.upload(); },
       [](Roads& r) { return r.upload(); }, "PUT", "/_presigned/upload/"},
      // The archive follows the index, folder and checksum on one connection.
      {"the Blender archive", nullptr, [](Roads& r) { return r.blender(); }, "GET",
       "/release-store/"},
      {"the update check on a kept connection", [](Roads& r) { return r.update_check(); },
       [](Roads& r) { return r.update_check(); }, "GET", "/app/latest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> without_proxy;
    for (const bool behind : {false, true}) {
      SCOPED_TRACE(behind ? "behind the proxy" : "without a proxy");
      std::optional<ProxyEnvironment> environment;
      if (behind) environment.emplace(proxy().url());
      pool().reset();
      proxy().reset();
      Roads roads(pool());
      if (c.warm) {
        ASSERT_EQ(c.warm(roads), "");
      }
      const std::size_t before = count_requests(pool(), c.method, c.closing);
      pool().fault({{"method", c.method}, {"path", "^" + c.closing}, {"close", true}});
      const std::string text = c.call(roads);
      EXPECT_EQ(count_requests(pool(), c.method, c.closing) - before, 1u);
      EXPECT_THAT(text, HasSubstr("Empty reply from server"));
      if (behind) {
        EXPECT_EQ(text, without_proxy);
        EXPECT_GE(tunnels_to_pool(), 1u);
      } else {
        without_proxy = text;
      }
    }
  }
}

// A proxy that refuses the tunnel answers for itself: its status is not the
// pool's, so no caller may read it as the pool's verdict (a 403 or 404 from
// the pool drops a chunk or a job).
TEST_F(HttpProxyTest, ARefusedTunnelIsNoAnswerFromTheServer) {
  ProxyEnvironment behind_proxy(proxy().url());
  const std::string refused = "https://refused.invalid";

  auto call = api_request(new_api_client(refused, "test-key"), "POST", "/api/chunks/7/complete",
                          nlohmann::json::object(), 20);
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().status(), std::nullopt) << error_text(call);
  EXPECT_THAT(error_text(call), StartsWith("can't reach the server: "));
  EXPECT_THAT(error_text(call), HasSubstr("403"));

  TempDir dir;
  testing::write_file(dir.path() / "frame.png", "png");
  auto upload = upload_presigned(
      new_api_client(refused, ""), nlohmann::json{{"url", "/put"}}, dir.path() / "frame.png",
      [](std::uint64_t) {}, [] {});
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().status(), std::nullopt) << error_text(upload);

  UpdaterConfig config;
  config.endpoints = {update_feed_address(refused)};
  config.timeout_seconds = 20;
  config.public_key = kUpdatePublicKey;
  config.current_version = "0.3.0";
  config.platform = "linux-x86_64";
  auto updater = build_updater(config);
  ASSERT_TRUE(updater.ok()) << updater.error();
  EXPECT_THAT(error_text((*updater)->check()), StartsWith("can't reach the update server: "));

  ASSERT_EQ(proxy().tunnels().size(), 3u) << proxy().tunnels().dump();
  for (const auto& tunnel : proxy().tunnels()) EXPECT_EQ(tunnel["tunnelled"], false);
}

// A server that offers HTTP/2 first, as most HTTPS servers now do: every road
// stays on HTTP/1.1, where its one-request guard counts the answers, and works.
class Http2OfferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = new DevPool({"--offer-h2"}); }
  static void TearDownTestSuite() { delete pool_; }
  void SetUp() override { pool_->reset(); }
  static inline DevPool* pool_ = nullptr;
};

TEST_F(Http2OfferTest, EveryRoadSpeaksHttp11) {
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    pool_->reset();
    Roads roads(*pool_);
    EXPECT_EQ(road.call(roads), "");
    const auto requests = pool_->requests();
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests)
      EXPECT_EQ(request["alpn"], "http/1.1") << request["method"] << " " << request["path"];
  }
}

}  // namespace
}  // namespace corvane
