// Start-up cost of the sandbox: `blender -b --factory-startup -v` started
// directly against the same command started in the sandbox and waited for.
//   sandbox_bench [runs]   (default 10; medians are reported)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blender/sandbox.hpp"
#include "foundation/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/shared.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: with ten runs it is index 5, the sixth smallest. The list must not be empty,
// which main ensures by making at least one run.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char folder[] = "/tmp/corvane-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("CORVANE_DESKTOP_HOME", folder, 1);
  const std::filesystem::path blender = "/usr/bin/blender";
  const std::vector<std::string> arguments{"-b", "--factory-startup", "-v"};

  // Both are prepared once, before the loop, so their cost is not part of the start-up times. If
  // both fail, the container's error is the one printed.
  auto container = ensure_app_container();
  auto sandbox = prepare_sandbox();
  if (!container || !sandbox) {
    std::fprintf(stderr, "%s\n", (!container ? container.error() : sandbox.error()).c_str());
    return 1;
  }
  auto shared = new_shared(default_settings());
  if (!grant_folder_access(*shared, *container, sandbox_dir(), kAccessAll)) return 1;

  std::vector<double> direct, sandboxed;
  for (int i = 0; i < runs; ++i) {
    ChildProcessOptions options;
    options.program = blender;
    options.arguments = arguments;
    // The two ways alternate within a round, so a slow change in the machine's load touches both
    // lists alike. A failed start ends the bench, and no median is taken from partial figures.
    auto start = Clock::now();
    if (!run_child_process(options)) return 1;
    direct.push_back(milliseconds_since(start));

    start = Clock::now();
    auto process = start_sandboxed_blender(*container, blender, arguments, sandbox->temp,
                                           sandbox->env, sandbox->temp / "bench.log");
    if (!process || !wait_for_exit(*process, 120000)) return 1;
    sandboxed.push_back(milliseconds_since(start));
  }
  std::filesystem::remove_all(folder);

  // For example, 200 ms direct and 230 ms sandboxed print a ratio of 1.150 and an overhead of 30.0
  // ms.
  const double d = median(direct), s = median(sandboxed);
  std::printf("runs: %d\ndirect:    %.1f ms (median)\nsandboxed: %.1f ms (median)\n", runs, d, s);
  std::printf("ratio sandboxed/direct: %.3f\noverhead: %.1f ms (target <= 50 ms)\n", s / d, s - d);
  return 0;
}
