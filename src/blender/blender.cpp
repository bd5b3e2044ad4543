/*
 * Finds a Blender program on disk and asks it for its version. find_blender tries the chosen path
 * alone or, without one, the BLENDER variable, the downloaded copies and the system places in that
 * order, and returns the first that exists. Folders holding several copies are ranked by the
 * numbers in their names through parse_version and newer_version. probe_blender_version is the
 * part that starts the program; it reads the version from the output.
 */
#include "blender/blender.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "foundation/settings.hpp"
#include "platform/child_process.hpp"
#include "shared/script_output.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that the repair changes wasn't valid UTF-8; the variable then counts as unset, since a
  // repaired path would name another file.
  if (to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// Blender runs in a work folder of its own, so a relative path (from BLENDER,
// the setting or PATH) is made absolute at once, from the folder the program
// started in.
fs::path from_start_folder(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  // Purely textual: from /work, "../tools/blender" becomes /tools/blender without looking at
  // links.
  return (start_folder() / path).lexically_normal();
}

bool exists_here(const fs::path& path) {
  std::error_code error;
  // With an error code, a path that can't be examined counts as absent instead of throwing.
  return fs::exists(path, error);
}

struct Candidate {
  fs::path program;
  std::vector<std::uint32_t> version;
};

void sort_newest_first(std::vector<Candidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return newer_version(a.version, b.version); });
}

// The entries of `folder` that hold a Blender program and pass `keep`, newest
// first by the version numbers of their names. A folder that cannot be listed
// gives nothing; unreadable entries are skipped.
template <typename Keep>
std::vector<fs::path> blenders_in(const fs::path& folder, Keep keep) {
  std::vector<Candidate> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return {};
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = to_valid_utf8(it->path().filename().string());
    if (!keep(name)) continue;
    fs::path program = it->path() / kBlenderProgram;
    if (!exists_here(program)) continue;
    found.push_back({std::move(program), parse_version(name)});
  }
  sort_newest_first(found);
  std::vector<fs::path> programs;
  for (auto& candidate : found) programs.push_back(std::move(candidate.program));
  return programs;
}

// Places to look, in order of preference: PATH, the two usual program folders, /opt, then Steam's
// library under HOME. Entries other than those from /opt haven't been tested yet; find_blender
// does that.
std::vector<fs::path> system_candidates() {
  std::vector<fs::path> candidates;
  if (const auto path = environment_text("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // Empty PATH entries are skipped; they would otherwise turn into a bare program name, taken
      // from the start folder.
      if (!folder.empty()) candidates.push_back(fs::path(std::string(folder)) / kBlenderProgram);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.push_back(fs::path("/usr/bin") / kBlenderProgram);
  candidates.push_back(fs::path("/usr/local/bin") / kBlenderProgram);
  for (auto& program :
       blenders_in("/opt", [](const std::string& name) { return name.rfind("blender", 0) == 0; }))
    candidates.push_back(std::move(program));
  if (const auto home = environment_text("HOME"); home && !home->empty())
    candidates.push_back(fs::path(*home) / ".steam/steam/steamapps/common/Blender" /
                         kBlenderProgram);
  return candidates;
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    const std::string text = part.string();
    // A trailing slash yields an empty last component; dropping it makes "/usr/" and "/usr" equal.
    if (!text.empty()) parts.push_back(text);
  }
  return parts;
}

}  // namespace

// Every run of digits counts, wherever it stands: "blender-4.2.1-linux-x64" gives 4, 2, 1, 64. A
// run too large for 32 bits is left out altogether, so "4.99999999999.1" gives 4, 1.
std::vector<std::uint32_t> parse_version(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool fits = true;
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        value = std::numeric_limits<std::uint32_t>::max();  // keeps the sum bounded
      }
    }
    if (fits) numbers.push_back(static_cast<std::uint32_t>(value));
  }
  return numbers;
}

// Compares number by number, so 4.10 is newer than 4.9; when one list begins the other, the longer
// is newer, so 4.2.1 beats 4.2. Equal lists give false, which sorting requires.
bool newer_version(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return a.size() > b.size();
}

fs::path blender_dir() { return data_dir() / "blender"; }

std::vector<fs::path> list_downloaded_blenders() {
  // A running download's "unpacking-{}" folder and archive never start with
  // a digit, so they never count.
  return blenders_in(blender_dir(), [](const std::string& name) {
    return !name.empty() && is_ascii_digit(name[0]);
  });
}

std::optional<fs::path> find_blender(const std::string& chosen) {
  // A chosen path is final: if it doesn't exist the answer is nothing, not some other Blender the
  // user didn't pick.
  if (!chosen.empty()) {
    const fs::path program = from_start_folder(chosen);
    if (exists_here(program)) return program;
    return std::nullopt;
  }
  std::vector<fs::path> candidates;
  if (const auto from_environment = environment_text("BLENDER"))
    candidates.emplace_back(*from_environment);
  for (auto& program : list_downloaded_blenders()) candidates.push_back(std::move(program));
  for (auto& program : system_candidates()) candidates.push_back(std::move(program));
  for (auto& candidate : candidates) {
    candidate = from_start_folder(candidate);
    // BLENDER may be set but empty, which leaves an empty path here.
    if (!candidate.empty() && exists_here(candidate)) return candidate;
  }
  return std::nullopt;
}

// Takes the first line that begins with "Blender", so messages printed before it don't matter.
// "Blender 4.2.1 (hash abc)" gives "Blender 4.2.1"; a line without a hash is kept whole.
std::optional<std::string> version_line(std::string_view output) {
  const std::string text = to_valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 7) == "Blender") {
      line = line.substr(0, line.find(" (hash"));
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<std::string> probe_blender_version(const fs::path& exe) {
  return probe_blender_version(exe, std::chrono::seconds(kProbeTimeLimitSeconds));
}

Result<std::string> probe_blender_version(const fs::path& exe, std::chrono::milliseconds limit) {
  // A program that never ends is given up on after the limit; what it printed
  // until then still counts.
  ChildProcessOptions options;
  options.program = exe;
  // Runs without a window and without the user's own settings, prints the version and ends.
  options.arguments = {"-b", "--factory-startup", "-v"};
  options.time_limit = limit;
  auto run = run_child_process(options);
  if (!run) return fail("can't run " + exe.string() + ": " + run.error());
  // The output decides, not the exit code.
  if (auto version = version_line(run->standard_output)) return *version;
  return fail(exe.string() + " doesn't look like Blender");
}

// Compares whole components after normalizing, so /usr/bin/blender is inside, while
// /usrlocal/blender and /usr/../opt/blender are not. Links aren't resolved. The size test must
// come first, because std::equal reads as many parts from `inside` as `base` has.
bool is_under_program_files(const fs::path& path) {
  const std::vector<std::string> inside = components(path);
  const std::vector<std::string> base = components("/usr");
  return inside.size() >= base.size() && std::equal(base.begin(), base.end(), inside.begin());
}

}  // namespace corvane
