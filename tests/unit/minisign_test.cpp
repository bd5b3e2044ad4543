/*
 * Checks minisign key parsing and signature verification against keys and signatures made by the
 * real minisign tool. The fixture makes a fresh key pair in a temporary folder, and the tests sign
 * sample bytes with it, verify them, or damage one part of the signature text first. Refusals are
 * compared by their exact message, which shows that the intended check failed and not an earlier
 * one.
 */
#include "foundation/minisign.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/updates.hpp"
#include "minisign_keys.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::MinisignKeys;
using testing::TempDir;

// Splits without the newlines. A final newline adds no empty last line, so "a\nb\n" gives two
// lines; text after the last newline still counts as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Ends each line with a newline, which undoes lines_of for text that ends in one.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Needs dir to exist already, so it is declared after it.
  MinisignKeys keys{dir.path()};
  // The length is given because the text holds a NUL, where a plain C string would end: 14 + 3 +
  // 11 = 28 bytes.
  std::string data = std::string("package bytes \0\x01\xff with a NUL", 28);

  MinisignPublicKey key() {
    auto parsed = parse_minisign_public_key(keys.configured_key());
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value();
  }
};

TEST_F(MinisignTest, AcceptsWhatTheToolSignsAndGivesTheTrustedComment) {
  const std::string signature = keys.sign(data, "timestamp:1 file:corvane-0.4.0");
  auto verified = minisign_verify(key(), signature, data);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, "timestamp:1 file:corvane-0.4.0");
}

TEST_F(MinisignTest, PublicKeyIsReadInEveryFormItComesIn) {
  const std::string file = keys.public_file_text();
  const std::string key_line = lines_of(file).at(1);
  const std::string configured = keys.configured_key();
  // minisign writes the key id in the comment without leading zeros, so the
  // length of the file (and of its base64) varies from key to key.
  const std::string short_comment = "untrusted comment: minisign public key 1\n" + key_line + "\n";
  const std::string signature = keys.sign(data);
  for (const std::string& form : {configured, file, key_line, short_comment, MinisignKeys::base64(short_comment)}) {
    auto parsed = parse_minisign_public_key(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_TRUE(minisign_verify(*parsed, signature, data)) << form;
  }
}

// Only parsing can be checked, as signing would take the secret half of this key.
TEST_F(MinisignTest, TheShippedKeyIsAUsableMinisignKey) {
  auto parsed = parse_minisign_public_key(kUpdatePublicKey);
  ASSERT_TRUE(parsed) << parsed.error();
}

TEST_F(MinisignTest, MalformedKeysAreRefused) {
  // Valid base64 is not enough: four characters hold at most three bytes, far too few for a key.
  for (const char* text : {"", "not base64 at all!", "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(parse_minisign_public_key(text)) << text;
  }
}

// Every way a signature can be wrong, each refused with its own reason.
TEST_F(MinisignTest, RefusesEveryBrokenSignature) {
  const std::string good = keys.sign(data, "trusted words");
  const auto good_lines = lines_of(good);
  // Both key objects number their message files from 0 in the same folder. That does no harm,
  // because sign() returns the signature's text and good is already read.
  MinisignKeys other(dir.path(), "other");

  auto flip_signature_byte = [&] {
    auto lines = good_lines;
    auto blob = base64_decode(lines[1]).value();
    // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature, so the
    // signature covers bytes 10 to 73.
    blob[20] = static_cast<char>(blob[20] ^ 0x01);  // inside the Ed25519 signature, key id kept
    lines[1] = MinisignKeys::base64(blob);
    return join(lines);
  };
  auto change_comment = [&] {
    auto lines = good_lines;
    // The last line, the global signature over signature and trusted comment, stays as it was, so
    // the package still matches and only the comment check can fail.
    lines[2] = "trusted comment: trusted wordz";
    return join(lines);
  };

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::string expected;
  };
  std::string tampered = data;
  // Changes one letter and keeps the length, "package" to "pacKage".
  tampered[3] = 'K';
  const std::vector<Case> cases = {
      {"tampered package", good, tampered, "the update's signature doesn't match the package"},
      {"flipped signature bit", flip_signature_byte(), data, "the update's signature doesn't match the package"},
      {"another key", other.sign(data), data, "the update is signed with another key than this program trusts"},
      {"changed trusted comment", change_comment(), data, "the update's trusted comment doesn't match its signature"},
      {"legacy form", keys.sign(data, "legacy", true), data,
       "the update's signature uses an unsupported algorithm (only prehashed Ed25519 is accepted)"},
      {"not a signature file", "hello\n", data, "the update's signature isn't a minisign signature"},
      {"no global signature", join({good_lines[0], good_lines[1], good_lines[2]}), data,
       "the update's signature isn't a minisign signature"},
      {"empty", "", data, "the update's signature isn't a minisign signature"},
  };
  for (const auto& c : cases) {
    auto verified = minisign_verify(key(), c.signature, c.data);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.expected) << c.name;
  }
}

TEST_F(MinisignTest, WindowsLineEndsInTheSignatureFileAreAccepted) {
  std::string crlf;
  for (const auto& line : lines_of(keys.sign(data))) crlf += line + "\r\n";
  EXPECT_TRUE(minisign_verify(key(), crlf, data));
}

}  // namespace
}  // namespace corvane
