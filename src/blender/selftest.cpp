/*
 * Runs the embedded selftest.py inside the Blender sandbox and turns its log into a short report.
 * start_selftest finds Blender, prepares container and folders, adds the grants, writes the script
 * and starts the process. sandbox_selftest_output then waits, closes the process and filters the
 * log. A start that fails becomes a SELFTEST line of its own, so the caller receives text either
 * way.
 */
#include "blender/selftest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "blender/blender.hpp"
#include "blender/sandbox.hpp"
#include "foundation/embedded.hpp"
#include "foundation/settings.hpp"
#include "platform/sandbox_process.hpp"
#include "shared/script_output.hpp"
#include "shared/shared.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSelftestWaitMs = 120000;

Status write_selftest_script(const fs::path& path) {
  const auto text = embedded::embedded_scripts("selftest.py");
  if (!text) return fail("selftest.py is missing from this build");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Closing before the check makes a failure to flush buffered bytes show up in the stream state.
  file.close();
  if (!file)
    return fail("can't write " + path.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  return {};
}

// The user's real home folder, handed to the script; empty when unknown.
std::string user_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  const std::string text(home);
  // A home path that is not valid UTF-8 counts as unknown.
  return to_valid_utf8(text) == text ? text : std::string();
}

// Starts selftest.py in the sandbox, as the worker prepares it but with fewer
// grants (no cache).
Result<SandboxedProcess> start_selftest(fs::path& log) {
  const Settings settings = load_settings();
  const auto shared = new_shared(settings);
  const auto blender = find_blender(settings.blender);
  if (!blender) return fail("Blender not found");
  auto container = ensure_app_container();
  if (!container) return fail(container.error());
  auto sandbox = prepare_sandbox();
  if (!sandbox) return fail(sandbox.error());

  if (auto granted = grant_folder_access(*shared, *container, sandbox_dir(), kAccessAll); !granted)
    return fail(granted.error());
  // The folder must exist to be granted, which prepare_sandbox has seen to. Read-only is enough
  // because the script is written from outside the sandbox.
  if (auto granted = grant_folder_access(*shared, *container, sandbox->scripts, kAccessReadExecute);
      !granted)
    return fail(granted.error());
  // The program needs the files beside it, so its whole folder is granted:
  // /opt/blender-4.2/blender opens /opt/blender-4.2.
  if (!is_under_program_files(*blender)) {
    const fs::path folder = blender->has_parent_path() ? blender->parent_path() : *blender;
    if (auto granted = grant_folder_access(*shared, *container, folder, kAccessReadExecute);
        !granted)
      return fail(granted.error());
  }

  const fs::path script = sandbox->scripts / "selftest.py";
  if (auto written = write_selftest_script(script); !written) return fail(written.error());
  // Blender stops reading options at "--"; what follows is left for the script.
  const std::vector<std::string> arguments{"-b", "--factory-startup", "--python", script.string(),
                                           "--", user_home()};
  log = sandbox->temp / "selftest.log";
  return start_sandboxed_blender(*container, *blender, arguments, sandbox->temp, sandbox->env, log);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Inner empty lines are kept, but the empty rest after a final newline is not: "a\n\nb\n"
    // gives "a", "" and "b", and an empty text gives no lines.
    if (end < text.size() || !line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// SELFTEST counts only at the start of a line, WARNING anywhere in it. Order is kept.
std::vector<std::string> filter_selftest_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (line.rfind("SELFTEST", 0) == 0 || line.find("WARNING") != std::string::npos)
      kept.push_back(line);
  return kept;
}

std::string sandbox_selftest_output() {
  fs::path log;
  auto started = start_selftest(log);
  if (!started) return "SELFTEST could not run: " + started.error() + "\n";
  (void)wait_for_exit(*started, kSelftestWaitMs);
  // Runs even when the wait reached its limit, and before the log is read. A test cut short still
  // reports the lines it had logged.
  close_sandboxed_process(*started);

  std::string output;
  for (const auto& line : filter_selftest_lines(split_lines(read_log_tail(log, kWholeLog)))) {
    if (!output.empty()) output += '\n';
    output += line;
  }
  // Lines are joined without a trailing newline, so this adds the only one; when nothing was kept,
  // the result is a single newline.
  return output + "\n";
}

// The exit code is 0 whatever the test found; the outcome is in the printed text.
int run_sandbox_selftest() {
  const std::string output = sandbox_selftest_output();
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace corvane
