// get_state as the page polls it: a full 200-line log, a saved e-mail and a
// key in the keyring. Prints the median and 99th percentile of whole calls
// (gather + serialise), and of the keyring read and the serialisation alone
// for comparison. Target: median at most 2 ms.
//
// Needs a Secret Service; run it inside the tests' keyring session:
//   bash tests/wrappers/command_session.sh <build>/bench/ui_state_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/ui_state.hpp"
#include "foundation/settings.hpp"
#include "platform/credentials.hpp"
#include "platform/linux_facilities.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms;
  double p99_ms;
};

Figures measure(int rounds, const std::function<void()>& call) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

}  // namespace

int main() {
  using namespace corvane;
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  setenv("CORVANE_DESKTOP_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);

  Settings settings = default_settings();
  settings.server = "https://bench.example";
  settings.email = "ann@example.com";
  settings.name = "Ann";
  settings.score = 812.25;
  AppContext app;
  app.shared = new_shared(settings);
  app.submitter = std::make_shared<Submitter>();
  app.update = std::make_shared<UpdateStatus>();
  app.download = std::make_shared<getblender::Status>();
  app.autostart = make_xdg_autostart("/usr/bin/corvane");
  for (int i = 0; i < 300; ++i)
    append_log(*app.shared, "  Frame " + std::to_string(i) + " rendered in 12.5 s, uploading \"frame\"…");

  if (Status stored = store_api_key(settings.server, "bench-key"); !stored) {
    std::fprintf(stderr, "no keyring: %s\n", stored.error().c_str());
    return 1;
  }
  const int rounds = 2000;
  measure(100, [&] { serialize_ui_state(get_state(app)); });  // warm up
  const Figures whole = measure(rounds, [&] { serialize_ui_state(get_state(app)); });
  const Figures key = measure(rounds, [&] { read_api_key(settings.server); });
  {
    std::lock_guard lock(app.shared->settings_mutex);
    app.shared->settings.email.clear();  // the keyring is then not asked
  }
  const Figures without_key = measure(rounds, [&] { serialize_ui_state(get_state(app)); });
  const UiState state = get_state(app);
  const Figures text = measure(rounds, [&] { serialize_ui_state(state); });
  const std::size_t bytes = serialize_ui_state(state).size();

  std::printf("get_state + serialize_ui_state (%zu log lines, %zu bytes): median %.3f ms, p99 %.3f ms\n",
              state.log.size(), bytes, whole.median_ms, whole.p99_ms);
  std::printf("  of which read_api_key alone:        median %.3f ms, p99 %.3f ms\n", key.median_ms,
              key.p99_ms);
  std::printf("  the same without an e-mail saved:   median %.3f ms, p99 %.3f ms\n", without_key.median_ms,
              without_key.p99_ms);
  std::printf("  of which serialize_ui_state alone:  median %.3f ms, p99 %.3f ms\n", text.median_ms,
              text.p99_ms);
  std::printf("target: median <= 2 ms: %s\n", whole.median_ms <= 2.0 ? "met" : "MISSED");

  delete_api_key(settings.server);
  std::filesystem::remove_all(home);
  return 0;
}
