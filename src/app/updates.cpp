/*
 * Carries out an app update as one pass, which update_loop repeats. update_pass builds an updater
 * for the current server and calls check(), download(), install() and restart() in that order; the
 * first error ends the pass. FeedUpdater does the network and signature work, with the helpers
 * above it parsing addresses and versions. The pass meets the rest of the program in the shared
 * records: it raises update_pending once a package waits, and quiet_moment reads the worker's
 * state word and the submitter's flag to find the time to install.
 */
#include "app/updates.hpp"

#include <chrono>
#include <compare>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "foundation/caught.hpp"
#include "foundation/http.hpp"
#include "foundation/minisign.hpp"

#ifndef CORVANE_UPDATE_PUBLIC_KEY
#error "CORVANE_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace corvane {

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this source file.
const char* const kUpdatePublicKey = CORVANE_UPDATE_PUBLIC_KEY;

namespace {

constexpr std::size_t kManifestCap = 1 << 20;            // 1 MiB
// The shift is done in std::size_t: 256 << 20 is 268435456 bytes. A whole package is held in
// memory, so this also bounds what one download can take.
constexpr std::size_t kPackageCap = std::size_t{256} << 20;  // 256 MiB
constexpr int kPackageRedirects = 5;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed address, or an empty string when it can't be had. libcurl allocates the
// text, so it is copied and then released with curl_free.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy = text;
  curl_free(text);
  return copy;
}

// The address in normal form, or the parser's message. With `base`, a
// relative address is taken relative to it.
Result<std::string> parse_url(const std::string& address, const std::string& base = {}) {
  Url url(curl_url());
  if (!url) return fail("out of memory");
  if (!base.empty()) {
    // The base has to be set first: libcurl resolves a relative address against what the handle
    // already holds. Without a base, a relative address is an error.
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0); code != CURLUE_OK)
      return fail(curl_url_strerror(code));
  }
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); code != CURLUE_OK)
    return fail(curl_url_strerror(code));
  return url_part(url.get(), CURLUPART_URL);
}

// Judges the scheme libcurl parsed instead of comparing a prefix; an address that can't be parsed
// counts as not https.
bool is_https(const std::string& address) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  return url_part(url.get(), CURLUPART_SCHEME) == "https";
}

// The code with its usual reason, such as "404 Not Found"; a code outside the table is shown as
// the bare number.
std::string status_text(std::uint16_t status) {
  static const std::pair<std::uint16_t, const char*> kReasons[] = {
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"},
      {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : kReasons)
    if (code == status) return text + " " + reason;
  return text;
}

// Semantic-version order: numbers compared as numbers, a release above its
// pre-releases, build metadata ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // The dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Eighteen digits at most stay below 10^18, so the sum in the loop can't overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  // Leading zeros are refused, as semantic versioning demands: "0" and "10" are numbers, "01" is
  // not.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Keeps empty parts, so that callers can reject them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "v1.4.0-rc.2+7" loses the "v" and the "+7", leaving the core "1.4.0" and the pre-release
// identifiers "rc" and "2". The build metadata is cut first, so that a hyphen inside it isn't
// taken for the start of a pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  std::string_view core = text.substr(0, text.find('-'));
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  Version version;
  auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (core.size() < text.size()) {
    for (auto part : split(text.substr(core.size() + 1), '.')) {
      // Also catches a lone trailing hyphen: "1.4.0-" leaves an empty text, which split returns as
      // one empty part.
      if (part.empty()) return std::nullopt;
      version.pre.emplace_back(part);
    }
  }
  return version;
}

// Two numbers compare by value, so "9" is below "10"; a number is below a word; two words compare
// as text.
int compare_identifiers(const std::string& a, const std::string& b) {
  auto na = parse_number(a), nb = parse_number(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_versions(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c < 0 ? -1 : 1;
  // With equal numbers, the side without identifiers is the release and ranks higher: 1.4.0 is
  // above 1.4.0-rc.2. Two releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  // When the shared identifiers are all equal, the longer list is newer: rc.1 is above rc.
  return a.pre.size() < b.pre.size() ? -1 : (a.pre.size() > b.pre.size() ? 1 : 0);
}

HttpAgentOptions feed_agent_options(int redirects) {
  HttpAgentOptions options = pool_agent_options();
  options.max_redirects = redirects;
  return options;
}

// Reads one JSON manifest from the first endpoint and fetches the package it names. It has two
// agents because redirects are allowed for the package but not for the manifest. check() relies on
// build_updater having made sure that there is an endpoint.
class FeedUpdater final : public Updater {
 public:
  FeedUpdater(UpdaterConfig config, MinisignPublicKey key)
      : config_(std::move(config)),
        key_(key),
        manifest_agent_(feed_agent_options(0)),
        package_agent_(feed_agent_options(kPackageRedirects)) {}

  Result<std::optional<AvailableUpdate>> check() override {
    const std::string& feed = config_.endpoints.front();
    auto body = fetch(manifest_agent_, feed, kManifestCap, "Update check request failed with status: ",
                      "the update manifest is larger than 1 MiB");
    if (!body) return fail(body.error());
    if (!body->has_value()) return std::optional<AvailableUpdate>();  // 204: nothing offered

    // Parsing without exceptions turns malformed text into a discarded value, which isn't an
    // object, so the next test covers bad JSON as well.
    nlohmann::json manifest = nlohmann::json::parse(**body, nullptr, false);
    if (!manifest.is_object()) return fail("the update manifest isn't a JSON object");
    auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string())
      return fail("the update manifest has no version");
    const std::string version_text = version_field->get<std::string>();
    auto offered = parse_version(version_text);
    if (!offered) return fail("the update manifest's version isn't valid: " + version_text);
    auto running = parse_version(config_.current_version);
    if (!running) return fail("this program's version isn't valid: " + config_.current_version);
    // An equal or older version counts as nothing offered, so the feed can't move the program
    // backwards.
    if (compare_versions(*offered, *running) <= 0) return std::optional<AvailableUpdate>();

    const nlohmann::json* entry = nullptr;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
      if (auto found = platforms->find(config_.platform); found != platforms->end()) entry = &*found;
    }
    if (entry == nullptr || !entry->is_object())
      return fail("the update manifest has no package for " + config_.platform);
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
      return fail("the update manifest's package for " + config_.platform + " lacks its url or signature");
    // A relative package address is taken from the manifest's folder: "new.bin" beside
    // /app/latest.json becomes /app/new.bin. The scheme is tested on the resolved address, since
    // an absolute one brings its own.
    auto address = parse_url(url->get<std::string>(), feed);
    if (!address) return fail("bad package address in the update manifest: " + address.error());
    if (!is_https(*address)) return fail("refusing the update package at " + *address + ": only https is allowed");
    return std::optional<AvailableUpdate>(AvailableUpdate{version_text, *address, signature->get<std::string>()});
  }

  Result<std::string> download(const AvailableUpdate& update) override {
    auto body = fetch(package_agent_, update.url, kPackageCap, "Download request failed with status: ",
                      "the update package is larger than 256 MiB");
    if (!body) return fail(body.error());
    // A 204 answer becomes an empty package, which must still pass the signature check like any
    // other bytes.
    std::string package = body->value_or(std::string());
    auto verified = minisign_verify(key_, update.signature, package);
    if (!verified) return fail(verified.error());
    return package;
  }

  Status install(const AvailableUpdate& update, const std::string& package) override {
    // Checked again on the very bytes about to be written, because the package comes back through
    // the caller and this method can't tell that it came from download().
    auto verified = minisign_verify(key_, update.signature, package);
    if (!verified) return fail(verified.error());
    if (!config_.replace_program) return fail("this platform can't install updates");
    return config_.replace_program(config_.program, package);
  }

  Status restart() override {
    if (!config_.start_program) return fail("this platform can't restart the program");
    return config_.start_program(config_.program, config_.arguments);
  }

 private:
  // The body of a 2xx answer; nullopt for 204 No Content.
  Result<std::optional<std::string>> fetch(HttpAgent& agent, const std::string& address, std::size_t cap,
                                           const std::string& status_prefix, const char* too_large) {
    HttpRequest request;
    request.url = address;
    request.timeout_seconds = config_.timeout_seconds;
    TextSink sink(cap);
    HttpOutcome outcome = agent.perform(request, sink);
    // The order of these tests picks the message. Going over the cap is reported first, even if
    // the outcome also holds a failure; a bad status comes before a transport failure.
    if (sink.overflowed()) return fail(too_large);
    if (outcome.head && (outcome.head->status < 200 || outcome.head->status > 299))
      return fail(status_prefix + status_text(outcome.head->status));
    if (outcome.failure) return fail("can't reach the update server: " + *outcome.failure);
    if (!outcome.head) return fail("can't reach the update server: no answer");
    if (outcome.head->status == 204) return std::optional<std::string>();
    return std::optional<std::string>(sink.text());
  }

  UpdaterConfig config_;
  MinisignPublicKey key_;
  HttpAgent manifest_agent_;
  HttpAgent package_agent_;
};

// Whether the program can be replaced without interrupting work. The word is copied so that the
// status lock is held briefly; a state word not listed below counts as busy.
bool quiet_moment(Shared& shared, const Submitter& submitter) {
  std::string word;
  {
    std::lock_guard lock(shared.status_mutex);
    word = shared.status.state;
  }
  const bool worker_idle = word == "waiting" || word == "away" || word == "stopped" || word == "error";
  return worker_idle && !submitter.submitting.load();
}

}  // namespace

// Refuses a bad configuration before any updater exists: no endpoint, a first endpoint that isn't
// https, or an unreadable public key.
Result<std::unique_ptr<Updater>> build_updater(UpdaterConfig config) {
  if (config.endpoints.empty()) return fail("no update address is configured");
  if (!is_https(config.endpoints.front()))
    return fail("refusing the update address " + config.endpoints.front() + ": only https is allowed");
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return fail(key.error());
  return std::unique_ptr<Updater>(std::make_unique<FeedUpdater>(std::move(config), *key));
}

std::string update_feed_address(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + "/app/latest.json";
}

void sleep_async(std::uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

UpdateHooks default_update_hooks(UpdaterConfig base_config) {
  UpdateHooks hooks;
  hooks.build_updater = build_updater;
  hooks.sleep = sleep_async;
  hooks.base_config = std::move(base_config);
  return hooks;
}

// Reads the settings anew, so a changed server takes effect at the next pass. Success without an
// update returns early; otherwise the call blocks through the download and the wait for a quiet
// moment.
Status update_pass(Shared& shared, Submitter& submitter, UpdateStatus& status, const UpdateHooks& hooks) {
  const Settings settings = settings_snapshot(shared);
  const std::string feed = update_feed_address(settings.server);
  // Parsed here for the sake of the message: build_updater would reject a malformed address merely
  // as not https.
  if (auto parsed = parse_url(feed); !parsed) return fail("bad server address: " + parsed.error());

  UpdaterConfig config = hooks.base_config;
  config.endpoints = {feed};
  config.timeout_seconds = kUpdaterTimeoutSeconds;
  auto updater = hooks.build_updater(std::move(config));
  if (!updater) return fail(updater.error());

  auto found = (*updater)->check();
  if (!found) return fail(found.error());
  if (!found.value()) return {};
  const AvailableUpdate update = *found.value();
  const std::string& version = update.version;

  append_log(shared, "A new version of the app is out (" + version + "); downloading it");
  set_update_status(status, "Downloading version " + version + "\u2026");
  auto package = (*updater)->download(update);
  if (!package) return fail(package.error());

  // Raised after the package has been verified, so a slow or failed download doesn't hold the
  // worker back, and before the wait, so that the worker stops leasing and a quiet moment can
  // come.
  shared.update_pending.exchange(true);
  set_update_status(status, "Version " + version + " will install after the current chunk");
  while (!quiet_moment(shared, submitter)) hooks.sleep(kQuietMomentPollSeconds);

  append_log(shared, "Installing version " + version + "; the app restarts by itself");
  set_update_status(status, "Installing version " + version + "\u2026");
  Status installed = (*updater)->install(update, *package);
  // A restart that works never returns here. One that fails leaves the new
  // file for the next start and lets the worker lease again meanwhile.
  if (installed) installed = (*updater)->restart();
  // Covers a failed install and a failed restart alike, since the restart's result replaced the
  // install's.
  if (!installed) {
    shared.update_pending.exchange(false);
    return fail(installed.error());
  }
  return {};
}

namespace {

// A pass that throws has failed like any other: the task's thread must not end
// the program. An update that this pass left waiting is given up, so that the
// worker leases again.
Status guarded_update_pass(Shared& shared, Submitter& submitter, UpdateStatus& status,
                           const UpdateHooks& hooks) {
  // Remembered so that the handler clears the flag only if it was down when this pass began; one
  // already up isn't this pass's to lower.
  const bool was_pending = shared.update_pending.load();
  try {
    return update_pass(shared, submitter, status, hooks);
  } catch (...) {
    if (!was_pending) shared.update_pending.exchange(false);
    return fail(unexpected_error_text());
  }
}

}  // namespace

void update_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Submitter> submitter,
                 std::shared_ptr<UpdateStatus> status, UpdateHooks hooks) {
  hooks.sleep(kFirstUpdateCheckSeconds);
  for (;;) {
    if (Status pass = guarded_update_pass(*shared, *submitter, *status, hooks); !pass) {
      // Clears the text of the step that failed, which would otherwise stay on the page until a
      // later pass. The reason goes to the log, and the next try comes after the full interval.
      set_update_status(*status, "");
      append_log(*shared, "Update check failed: " + pass.error());
    }
    hooks.sleep(kUpdateIntervalSeconds);
  }
}

}  // namespace corvane
