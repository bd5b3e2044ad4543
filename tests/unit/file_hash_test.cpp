/*
 * Checks the SHA-256 of files against known digests, against the openssl tool, and for paths that
 * can't be read. The hash comes back as lower-case hex in a result that holds either the value or
 * an error, so the tests check ok() before reading it.
 */
#include "foundation/file_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileSha256, KnownDigestsInLowerCaseHex) {
  TempDir dir;
  const struct {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto file = dir.path() / "f";
    // Reuses one path, so each round replaces the content of the one before.
    write_file(file, c.content);
    const auto hex = file_sha256_hex(file);
    ASSERT_TRUE(hex.ok()) << hex.error();
    EXPECT_EQ(*hex, c.digest);
  }
}

TEST(FileSha256, FilesLongerThanOneReadMatchTheOpensslTool) {
  TempDir dir;
  const auto file = dir.path() / "big";
  std::string content;
  // Gives at least 3145745 bytes of changing text, so a block read twice, lost or out of order
  // would alter the digest.
  for (std::int64_t i = 0; content.size() < (3u << 20) + 17; ++i)
    content += std::to_string(i * 7919) + ",";
  write_file(file, content);
  // With -r the tool prints the digest first, so the first 64 characters of the line are the hex
  // text. The quotes keep a path with spaces in one piece.
  FILE* pipe = popen(("openssl dgst -sha256 -r '" + file.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  const auto hex = file_sha256_hex(file);
  ASSERT_TRUE(hex.ok()) << hex.error();
  EXPECT_EQ(*hex, std::string(line, 64));
}

TEST(FileSha256, FailsForWhatCannotBeRead) {
  TempDir dir;
  EXPECT_FALSE(file_sha256_hex(dir.path() / "missing").ok());
  EXPECT_FALSE(file_sha256_hex(dir.path()).ok());  // a folder opens but cannot be read
}

}  // namespace
}  // namespace corvane
