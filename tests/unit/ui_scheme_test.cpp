/*
 * Pins down what the embedded page files look like from the outside: load_ui_resource turns a
 * request path into a body and a MIME type or a "not found" error, and the bodies must equal the
 * files in the source tree. Separate tests cover the policy text, the check for the program's own
 * addresses and the Brotli decoder, which is fed a real embedded file. The tests share no state
 * and can run in any order.
 */
#include "platform/ui_scheme.hpp"

#include <gtest/gtest.h>

#include "foundation/embedded.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

TEST(UiScheme, ServesEveryPageFileAsItIsInTheSourceTree) {
  const std::pair<const char*, const char*> files[] = {
      {"/index.html", "text/html"},
      {"/style.css", "text/css"},
      {"/app.js", "text/javascript"},
      {"/logo.svg", "image/svg+xml"},
  };
  for (const auto& [path, mime] : files) {
    SCOPED_TRACE(path);
    auto resource = load_ui_resource(path);
    ASSERT_TRUE(resource.ok()) << resource.error();
    EXPECT_EQ(resource->mime_type, mime);
    // `path + 1` drops the leading slash: appending "/app.js" to a filesystem path would replace
    // it by the absolute path instead of extending it.
    EXPECT_EQ(resource->body, testing::read_file(testing::source_dir() / "ui" / (path + 1)));
  }
}

TEST(UiScheme, TheRootAndQueriesLeadToTheNamedFile) {
  const std::string index = testing::read_file(testing::source_dir() / "ui" / "index.html");
  for (const char* path : {"/", "", "/index.html?x=1", "/index.html#top", "//index.html"}) {
    auto resource = load_ui_resource(path);
    ASSERT_TRUE(resource.ok()) << path << ": " << resource.error();
    EXPECT_EQ(resource->body, index) << path;
  }
}

TEST(UiScheme, RefusesWhatTheProgramDoesNotCarry) {
  // Names match exactly: a parent step is not folded away, the source tree's "ui" folder is no
  // part of the path, and case counts.
  for (const char* path : {"/missing.html", "/../index.html", "/ui/index.html", "/INDEX.HTML", "/etc/passwd"}) {
    auto resource = load_ui_resource(path);
    ASSERT_FALSE(resource.ok()) << path;
    EXPECT_NE(resource.error().find("not found"), std::string::npos) << resource.error();
  }
}

TEST(UiScheme, ThePolicyAllowsOnlyTheOriginInlineStylesAndDataImages) {
  EXPECT_EQ(ui_content_security_policy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
}

TEST(UiScheme, OnlyTheProgramsOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"corvane://app/index.html", true},
      {"corvane://app/", true},
      {"corvane://app", false},
      {"corvane://appx/index.html", false},
      {"corvane://other/index.html", false},
      {"https://app/index.html", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_ui_address(address), expected) << address;
}

TEST(Brotli, RejectsDamagedStreams) {
  auto compressed = embedded::embedded_ui("index.html");
  ASSERT_TRUE(compressed);
  std::string bytes(*compressed);
  EXPECT_TRUE(brotli_decompress(bytes).ok());
  EXPECT_FALSE(brotli_decompress(bytes.substr(0, bytes.size() / 2)).ok());
  // A complete stream followed by extra bytes is an error too, not just a stream that is cut
  // short.
  EXPECT_FALSE(brotli_decompress(bytes + "trailing").ok());
  EXPECT_FALSE(brotli_decompress("\xff\xff\xff\xff not brotli").ok());
}

}  // namespace
}  // namespace corvane
