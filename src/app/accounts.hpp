#pragma once
// The account commands: creating an account, logging in (this PC's key goes
// into the keyring), fetching the account record, and choosing the Blender
// program the worker uses. All four run as tasks on the async runtime.
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "foundation/result.hpp"

namespace corvane {

// White space removed at both ends, then every trailing "/"; the result must
// start with "https://" (lower case) or it fails with
// "The server address must start with https://".
Result<std::string> normalize_server(std::string_view server);

// POST /api/auth/signup on the normalised server; nothing is stored.
Status signup_request(const std::string& server, const std::string& email, const std::string& name,
                      const std::string& password);

CommandOutcome signup_command(AppContext& app, std::string server, std::string email,
                              std::string name, std::string password);
CommandOutcome login_command(AppContext& app, std::string server, std::string email,
                             std::string password);
CommandOutcome account_command(AppContext& app);
CommandOutcome choose_blender_command(AppContext& app);

}  // namespace corvane
