/*
 * Carries out the account commands by talking to the server, the keyring and the shared settings,
 * and turns each result into an answer or a rejection with a text. Signing up and logging in first
 * normalise the typed server address; fetching the account reuses the address and key that a login
 * stored. Slow steps such as requests, keyring access and probing a program come before
 * settings_mutex is taken, so a failure leaves the settings untouched. Settings are changed and
 * saved under that one lock.
 */
#include "app/accounts.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "blender/blender.hpp"
#include "foundation/json_text.hpp"
#include "foundation/settings.hpp"
#include "foundation/task_pool.hpp"
#include "foundation/white_space.hpp"
#include "platform/credentials.hpp"
#include "platform/dialogs.hpp"
#include "shared/api_client.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t kAuthTimeoutSeconds = 30;
constexpr std::uint64_t kAccountTimeoutSeconds = 20;

// Signing up and logging in share this shape, but name differs: it is the person's name for the
// first and this computer's name for the second.
nlohmann::json credentials_body(const std::string& email, const std::string& name,
                                const std::string& password) {
  return nlohmann::json{{"email", email}, {"name", name}, {"password", password}};
}

}  // namespace

Result<std::string> normalize_server(std::string_view server) {
  std::string address = trim_white_space(server);
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (!address.starts_with("https://")) return fail("The server address must start with https://");
  return address;
}

// The e-mail and the name are trimmed, but the password is sent exactly as typed, since white
// space may belong to it. The client has an empty key because no account exists yet.
Status signup_request(const std::string& server, const std::string& email, const std::string& name,
                      const std::string& password) {
  const ApiClient client = new_api_client(server, "");
  auto sent = api_request(client, "POST", "/api/auth/signup",
                          credentials_body(trim_white_space(email), trim_white_space(name), password),
                          kAuthTimeoutSeconds);
  if (!sent) return fail(format_api_error(sent.error()));
  return {};
}

// The request runs through run_blocking and its lambda borrows the local values by reference; they
// stay alive because this function waits for the returned Status. app.tasks must be set.
CommandOutcome signup_command(AppContext& app, std::string server, std::string email,
                              std::string name, std::string password) {
  auto address = normalize_server(server);
  if (!address) return reject(address.error());
  // The account waits for its e-mail confirmation; the page then logs in.
  Status created = app.tasks->run_blocking(
      [&] { return signup_request(*address, email, name, password); });
  if (!created) return reject(created.error());
  return answer_null();
}

// The order is token, keyring, settings, and each step runs only if the one before succeeded.
CommandOutcome login_command(AppContext& app, std::string server, std::string email,
                             std::string password) {
  auto address = normalize_server(server);
  if (!address) return reject(address.error());
  const std::string trimmed_email = trim_white_space(email);

  const ApiClient client = new_api_client(*address, "");
  auto token = api_request(client, "POST", "/api/auth/token",
                           credentials_body(trimmed_email, computer_name(), password),
                           kAuthTimeoutSeconds);
  if (!token) return reject(format_api_error(token.error()));

  const nlohmann::json& reply = token.value();
  // The order of these tests matters: on a constant JSON value, operator[] may only be used for a
  // key that is present.
  if (!reply.is_object() || !reply.contains("api_key") || !reply["api_key"].is_string())
    return reject("the server sent no key");

  // Stored before the settings change: a key that cannot be kept leaves the
  // settings as they were.
  Status stored = store_api_key(*address, reply["api_key"].get_ref<const std::string&>());
  if (!stored) return reject(stored.error());

  // The name is optional. If it is missing or not text, an empty one replaces the previous
  // account's name, so the old name never stays beside the new e-mail.
  std::string account_name;
  if (auto name = reply.find("name"); name != reply.end() && name->is_string())
    account_name = name->get<std::string>();

  // Held across the save as well, so no other holder of the lock sees the new settings before
  // save_settings has run.
  std::lock_guard lock(app.shared->settings_mutex);
  Settings& settings = app.shared->settings;
  settings.server = *address;
  settings.email = trimmed_email;
  settings.name = std::move(account_name);
  save_settings(settings);
  return answer_null();
}

CommandOutcome account_command(AppContext& app) {
  // Works on a copy, so the lock is not held while the keyring and the server are asked, and one
  // address serves both.
  const Settings settings = settings_snapshot(*app.shared);
  auto key = read_api_key(settings.server);
  // Any failure to read the key, not only a missing one, is reported as not being logged in.
  if (!key) return reject("not logged in");
  const ApiClient client = new_api_client(settings.server, *key);
  auto me = api_request(client, "GET", "/api/me", std::nullopt, kAccountTimeoutSeconds);
  if (!me) return reject(format_api_error(me.error()));
  return answer(me.value());
}

CommandOutcome choose_blender_command(AppContext& app) {
  if (!app.dialogs) return reject("can't open a file dialog here");
  auto chosen = app.dialogs->pick_file("Choose the Blender program", {});
  // A path that is not UTF-8 can't be kept in settings.json, whose texts are
  // all UTF-8: such a choice counts as cancelled, as the scene chooser does.
  if (!chosen || chosen->empty() || !chosen->is_absolute() ||
      !json_text::is_valid_utf8(chosen->string()))
    return answer_null();

  // A wrong choice is refused with the probe's text and the old one stays.
  auto version = probe_blender_version(*chosen);
  // The probe runs the check before the lock is taken, so other users of the settings don't wait
  // for it.
  if (!version) return reject(version.error());

  std::lock_guard lock(app.shared->settings_mutex);
  app.shared->settings.blender = chosen->string();
  save_settings(app.shared->settings);
  return answer_null();
}

}  // namespace corvane
