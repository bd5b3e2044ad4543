// Desktop notifications through a real notification daemon (dunst), and what
// happens when there is none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "desktop_support.hpp"
#include "platform/desktop_linux.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The summaries and bodies dunst has shown, once they are closed.
std::vector<std::pair<std::string, std::string>> shown_notifications() {
  run_command("dunstctl close-all");
  std::vector<std::pair<std::string, std::string>> shown;
  auto history = nlohmann::json::parse(run_command("dunstctl history").out, nullptr, false);
  if (!history.is_object()) return shown;
  for (const auto& group : history["data"]) {
    for (const auto& entry : group) {
      shown.emplace_back(entry["summary"]["data"].get<std::string>(), entry["body"]["data"].get<std::string>());
    }
  }
  return shown;
}

// Each notification is sent from a child process that starts libnotify and
// its bus connection afresh in the environment the case asks for; this test
// process itself never connects, so the children inherit no bus state.
struct ChildOutcome {
  int exit_code = -1;
  std::string message;
};

ChildOutcome notify_in_child(const std::map<std::string, std::optional<std::string>>& environment,
                             const std::string& title = "Render failed", const std::string& body = "Job 7 failed") {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    for (const auto& [name, value] : environment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    Status status = make_libnotify_notifier("")->notify(title, body);
    std::string message = status.ok() ? "" : status.error();
    (void)!write(pipe_ends[1], message.data(), message.size());
    _exit(status.ok() ? 0 : 1);
  }
  close(pipe_ends[1]);
  ChildOutcome outcome;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) outcome.message.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// A session bus of its own on which no service can be started.
class EmptyBus {
 public:
  explicit EmptyBus(const std::filesystem::path& folder) {
    const auto config = folder / "bus.conf";
    write_file(config,
               "<busconfig><type>session</type><listen>unix:dir=" + folder.string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>");
    CommandOutput started =
        run_command("dbus-daemon --config-file='" + config.string() + "' --fork --print-address=1 --print-pid=1");
    std::istringstream lines(started.out);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    if (!pid.empty()) pid_ = std::stoi(pid);
  }
  ~EmptyBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = -1;
};

TEST(DesktopNotifier, WithoutASessionBusOrADaemonItFailsWithAMessage) {
  TempDir folder;
  EmptyBus empty_bus(folder.path());
  ASSERT_FALSE(empty_bus.address().empty());
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
  };
  const Case cases[] = {
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"}}},
      {"no notification daemon", {{"DBUS_SESSION_BUS_ADDRESS", empty_bus.address()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = notify_in_child(c.environment);
    EXPECT_EQ(outcome.exit_code, 1) << "the notifier crashed or claimed success";
    EXPECT_FALSE(outcome.message.empty());
  }
}

TEST(DesktopNotifier, ShowsTheTitleAndTheBodyAsPlainText) {
  ASSERT_NE(std::getenv("CORVANE_DUNST_PID"), nullptr) << "run through tests/wrappers/desktop_notifier_test.sh";
  // The daemon renders markup in bodies; a job name is text all the same.
  ChildOutcome outcome = notify_in_child({}, "Render finished", "Job <b>Shot & 1</b> is done");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.message;

  std::vector<std::pair<std::string, std::string>> shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = shown_notifications();
        return !shown.empty();
      },
      20s));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Render finished");
  // What the daemon received: escaped, so it draws the name's own characters.
  EXPECT_EQ(shown[0].second, "Job &lt;b&gt;Shot &amp; 1&lt;/b&gt; is done");
}

}  // namespace
}  // namespace corvane::testing
