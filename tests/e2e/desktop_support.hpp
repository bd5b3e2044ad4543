#pragma once
// Starting the real program on the test desktop (tests/wrappers/desktop_session.sh)
// and looking at its window and tray from outside, as a user's desktop would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/settings.hpp"
#include "support/paths.hpp"

namespace corvane::testing {

// What a logged-in user who was working when the program last ended has: a
// speed test already made with Debian's Blender, so the program goes straight
// to leasing from `server`.
inline Settings resuming_user_settings(const std::string& server) {
  Settings settings = default_settings();
  settings.server = server;
  settings.email = "ana@example.org";
  settings.name = "Ana";
  settings.score = 2.0;
  settings.bench_blender = "Blender 3.4.1";
  settings.bench_gpu = true;
  settings.working = true;
  return settings;
}

// Polls `condition` every 100 ms until it holds or `limit` has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The program, started with extra arguments and environment changes
// (nullopt removes a variable); its output goes to `log_file`. In a process
// group of its own it can be signalled as a terminal signals its foreground
// job, without the test.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment,
                 const std::filesystem::path& log_file, bool own_process_group = false) {
    const std::string program = program_path().string();
    pid_ = fork();
    if (pid_ == 0) {
      if (own_process_group) setpgid(0, 0);
      for (const auto& [name, value] : environment) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
        close(log);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }

  ~RunningProgram() {
    if (running()) terminate();
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The exit code once it has ended (128 + signal when killed), or nullopt
  // when it still runs after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    eventually([&] { return !running(); }, limit);
    return exit_code_;
  }

  bool running() {
    if (exit_code_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

  pid_t pid() const { return pid_; }

  void terminate() {
    kill(pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct CommandOutput {
  int status = -1;
  std::string out;
};

// Runs a shell command with its standard output captured.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) result.out.append(buffer.data(), n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The tray helper of the test desktop with one of its commands.
inline CommandOutput tray_tool(const std::string& arguments) {
  const char* tool = std::getenv("CORVANE_TRAY_TOOL");
  return run_command(std::string("/usr/bin/python3 ") + (tool ? tool : "desktop_tray.py") + " " + arguments +
                     " 2>&1");
}

struct WindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What xwininfo tells about the window titled exactly `title`; nullopt when
// there is none.
inline std::optional<WindowInfo> window_titled(const std::string& title) {
  CommandOutput output = run_command("xwininfo -name '" + title + "' 2>/dev/null");
  if (output.status != 0) return std::nullopt;
  auto number = [&](const std::string& label) {
    std::smatch match;
    std::regex pattern(label + R"(:\s+(-?\d+))");
    return std::regex_search(output.out, match, pattern) ? std::stoi(match[1]) : -1;
  };
  WindowInfo info;
  std::smatch match;
  if (std::regex_search(output.out, match, std::regex(R"(Window id: (0x[0-9a-fA-F]+))"))) {
    info.id = std::stoul(match[1], nullptr, 16);
  }
  info.viewable = output.out.find("Map State: IsViewable") != std::string::npos;
  info.x = number("Absolute upper-left X");
  info.y = number("Absolute upper-left Y");
  info.width = number("Width");
  info.height = number("Height");
  return info;
}

// Asks a window to close as a window manager's close button does.
inline bool send_close_request(unsigned long window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  int sent = XSendEvent(display, window_id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

// ---- Reading windows as a screen reader does (tests/wrappers/desktop_a11y.py) ----

// The name the program's windows carry on the accessibility bus.
inline constexpr const char* kProgramA11yName = "corvane";

// The helper with its arguments; its complaints go to standard error, so that
// what it prints stays readable JSON.
inline CommandOutput a11y_tool(const std::string& arguments) {
  const auto helper = source_dir() / "tests" / "wrappers" / "desktop_a11y.py";
  return run_command("/usr/bin/python3 '" + helper.string() + "' " + arguments + " 2>/dev/null");
}

// An application's accessible tree, or null while it is not on the bus.
inline nlohmann::json accessible_tree(const std::string& app = kProgramA11yName) {
  CommandOutput output = a11y_tool("tree '" + app + "'");
  if (output.status != 0) return nullptr;
  return nlohmann::json::parse(output.out, nullptr, false);
}

// The first node, depth first, for which `match` holds.
inline std::optional<nlohmann::json> find_node(const nlohmann::json& node,
                                               const std::function<bool(const nlohmann::json&)>& match) {
  if (!node.is_object()) return std::nullopt;
  if (match(node)) return node;
  for (const nlohmann::json& child : node.value("children", nlohmann::json::array())) {
    if (auto found = find_node(child, match)) return found;
  }
  return std::nullopt;
}

// True when some node's name or text holds `words`.
inline bool tree_says(const nlohmann::json& tree, const std::string& words) {
  return find_node(tree, [&](const nlohmann::json& node) {
           return node.value("name", "").find(words) != std::string::npos ||
                  node.value("text", "").find(words) != std::string::npos;
         }).has_value();
}

inline std::function<bool(const nlohmann::json&)> role_and_name(const std::string& role, const std::string& name) {
  return [=](const nlohmann::json& node) { return node.value("role", "") == role && node.value("name", "") == name; };
}

// Waits for a node of the application's tree; the last tree read is kept for
// messages.
inline std::optional<nlohmann::json> wait_for_node(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds limit, nlohmann::json& last_tree,
                                                   const std::string& app = kProgramA11yName) {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        last_tree = accessible_tree(app);
        found = find_node(last_tree, match);
        return found.has_value();
      },
      limit);
  return found;
}

// A real click in the middle of a node's rectangle on the screen.
inline bool click(const nlohmann::json& node) {
  const int x = node.value("x", 0) + node.value("w", 0) / 2;
  const int y = node.value("y", 0) + node.value("h", 0) / 2;
  return run_command("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1").status ==
         0;
}

// ---- GTK's file chooser, as a user works it ----

// Opens `folder` in the chooser that has the keyboard: its location bar takes
// the path, Delete drops what the bar proposes after it, Return goes there.
inline bool open_folder_in_chooser(const std::filesystem::path& folder) {
  return run_command("xdotool key ctrl+l && xdotool type --delay 20 '" + folder.string() +
                     "/' && sleep 0.3 && xdotool key Delete && sleep 0.3 && xdotool key Return")
             .status == 0;
}

// Which of `names` the chooser's file list shows.
inline std::set<std::string> chooser_lists(const nlohmann::json& tree, const std::set<std::string>& names) {
  std::set<std::string> shown;
  auto files = find_node(tree, role_and_name("table", "Files"));
  if (!files) return shown;
  std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
    if (node.value("role", "") == "table cell" && names.contains(node.value("name", ""))) shown.insert(node["name"]);
    for (const nlohmann::json& child : node.value("children", nlohmann::json::array())) visit(child);
  };
  visit(*files);
  return shown;
}

// Switches the chooser's filter to its entry number `index`; `shown` is the
// filter shown now.
inline bool choose_chooser_filter(const std::string& shown, int index, const std::string& app = kProgramA11yName) {
  return a11y_tool("choose '" + app + "' 'combo box' '" + shown + "' " + std::to_string(index)).status == 0;
}

// Waits until the chooser lists exactly `expected` of `names`; what it listed
// last.
inline std::set<std::string> wait_for_listing(const std::set<std::string>& names, const std::set<std::string>& expected,
                                              const std::string& app = kProgramA11yName) {
  std::set<std::string> shown;
  eventually(
      [&] {
        shown = chooser_lists(accessible_tree(app), names);
        return shown == expected;
      },
      std::chrono::seconds(10));
  return shown;
}

}  // namespace corvane::testing

// Xlib's macros would clash with the program's own names (Status) and gtest's.
#undef Status
#undef Bool
#undef None
#undef True
#undef False
#undef Success
#undef Always
