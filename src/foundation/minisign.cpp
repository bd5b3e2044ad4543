/*
 * Checks a minisign signature over data held in memory and hands back the trusted comment once
 * both signatures in the file hold. The key is parsed first, from one of three text forms, and
 * then passed to the verification. Keys and signatures go through the same strict base64 decoder,
 * and libsodium is initialised on first use. Failures come back as messages in the Result.
 */
#include "foundation/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace corvane {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, eight of key id, then the key itself; the offsets 2 and 10 used below
// follow from this layout, which the signature blob shares.
constexpr std::size_t kKeyBlobBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBlobBytes = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already initialised, so only a negative result is
  // a failure. The static runs it once, also with several threads, and a failure is remembered.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines are views into the text, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

Result<MinisignPublicKey> parse_key_line(std::string_view line) {
  auto blob = base64_decode(line);
  if (!blob || blob->size() != kKeyBlobBytes) return fail("the update key isn't a minisign public key");
  // Keys carry "Ed", while the signatures accepted below carry "ED"; the two are not
  // interchangeable.
  if (blob->compare(0, 2, "Ed") != 0) return fail("the update key uses an unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), blob->data() + 10, key.key.size());
  return key;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail("can't start the signature library");
  // Four characters give three bytes, and the extra three cover a remainder: a 56-character key
  // line gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break stops the decoding. Because an end pointer
  // is passed, libsodium reports success even when it stops early; comparing it with the end of
  // the text is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid base64");
  }
  out.resize(length);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Declared outside the branch because text becomes a view into it and is still read after the
  // branch ends.
  std::string file_text;
  if (!starts_with(text, kUntrustedPrefix) && text.find('\n') == std::string_view::npos) {
    // Either the key line itself or the base64 of the whole file.
    if (auto key = parse_key_line(text)) return key;
    // An error from the key line attempt is dropped here, so a lone line with an unsupported
    // algorithm is reported as not being a minisign key.
    auto decoded = base64_decode(text);
    if (!decoded) return fail("the update key isn't a minisign public key");
    file_text = std::move(*decoded);
    text = file_text;
  }
  auto lines = split_lines(text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix))
    return fail("the update key isn't a minisign public key");
  return parse_key_line(lines[1]);
}

Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data) {
  if (!sodium_ready()) return fail("can't start the signature library");
  auto lines = split_lines(signature_file);
  // The file needs four lines: untrusted comment, signature, trusted comment, and the signature
  // over that comment. Further lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], kUntrustedPrefix) || !starts_with(lines[2], kTrustedPrefix))
    return fail("the update's signature isn't a minisign signature");

  auto blob = base64_decode(lines[1]);
  if (!blob || blob->size() != kSignatureBlobBytes) return fail("the update's signature isn't a minisign signature");
  if (blob->compare(0, 2, "ED") != 0)
    return fail("the update's signature uses an unsupported algorithm (only prehashed Ed25519 is accepted)");
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob->data());
  // Comparing key ids before hashing lets a wrong key be told apart from a damaged package.
  if (std::memcmp(bytes + 2, key.key_id.data(), key.key_id.size()) != 0)
    return fail("the update is signed with another key than this program trusts");
  const unsigned char* signature = bytes + 10;

  // The signature covers this 64-byte BLAKE2b hash, not the data itself. The length must stay at
  // the maximum, as another output length gives a different hash.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data()) != 0)
    return fail("the update's signature doesn't match the package");

  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  auto global = base64_decode(lines[3]);
  // The verification below reads exactly this many bytes through a bare pointer, so the size has
  // to be checked first.
  if (!global || global->size() != crypto_sign_BYTES)
    return fail("the update's signature isn't a minisign signature");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix or line ending, which ties the comment to this package's signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the update's trusted comment doesn't match its signature");
  return std::string(comment);
}

}  // namespace corvane
