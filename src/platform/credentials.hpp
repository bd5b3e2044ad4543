#pragma once
// The pool's API key, one entry per server in the user's credential store.
// The Linux implementation is the Secret Service (libsecret).
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace corvane {

// "Corvane:{server}" with every trailing "/" removed from the server.
std::string credential_target_text(std::string_view server);

std::optional<std::string> read_api_key(std::string_view server);
void delete_api_key(std::string_view server);
// Fails with "can't save the key in the keyring: {}".
Status store_api_key(std::string_view server, std::string_view key);

}  // namespace corvane
