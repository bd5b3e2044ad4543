#pragma once
// The app-update task: 20 s after start and then four hours after each pass
// it asks the feed on the configured pool server for a new version, downloads
// it, waits until the worker is between chunks and no submission runs, and
// installs it, after which the new version starts in place of this one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/update_status.hpp"
#include "foundation/result.hpp"
#include "platform/updater.hpp"
#include "shared/shared.hpp"
#include "submit/submitter.hpp"

namespace corvane {

struct AppContext;
class DesktopApp;

inline constexpr std::uint64_t kFirstUpdateCheckSeconds = 20;
inline constexpr std::uint64_t kUpdateIntervalSeconds = 14'400;
inline constexpr std::uint64_t kQuietMomentPollSeconds = 2;
inline constexpr std::uint64_t kUpdaterTimeoutSeconds = 60;

// The minisign public key that signs updates (set when the program is built).
extern const char* const kUpdatePublicKey;

// "{server without trailing /}/app/latest.json".
std::string update_feed_address(std::string_view server);

// The update task's pause: a plain sleep on the task's own thread.
void sleep_async(std::uint64_t seconds);

// What a pass uses besides the shared records; tests replace pieces.
struct UpdateHooks {
  std::function<Result<std::unique_ptr<Updater>>(UpdaterConfig)> build_updater;
  std::function<void(std::uint64_t seconds)> sleep;
  UpdaterConfig base_config;  // everything but the endpoint and time-out
};
// The real updater with the platform's configuration and plain sleeps.
UpdateHooks default_update_hooks(UpdaterConfig base_config);

// One update pass; its error is what update_loop reports.
Status update_pass(Shared& shared, Submitter& submitter, UpdateStatus& status, const UpdateHooks& hooks);

// The task body: first wait, then passes four hours apart. Never returns.
[[noreturn]] void update_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Submitter> submitter,
                              std::shared_ptr<UpdateStatus> status, UpdateHooks hooks);

// What setup_app calls: runs update_loop in the background with the
// context's records and the default hooks; not awaited. Defined by the
// platform layer, which knows the program file and how to restart it.
void start_update_loop(const std::shared_ptr<DesktopApp>& app, AppContext& context);

}  // namespace corvane
