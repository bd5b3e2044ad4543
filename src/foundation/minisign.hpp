#pragma once
// Checking minisign signatures ("ED" form: Ed25519 over the BLAKE2b-512 hash
// of the file, plus the global signature over the trusted comment).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace corvane {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the base64 text of a whole public-key file (the form built into the
// program), the text of such a file, or its key line alone ("RW...").
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `signature_file` (the text of a .minisig file) for `data`. Returns
// the trusted comment when both signatures hold and the key ids match.
Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data);

// Standard base64 decoding; nullopt-like failure for anything malformed.
Result<std::string> base64_decode(std::string_view text);

}  // namespace corvane
