// The real program on a desktop of its own: its window shows the page, a
// second start ends at once, a close request hides the window, the tray's menu
// opens and quits it, and without a session bus a lock file keeps one instance.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "desktop_support.hpp"
#include "foundation/settings.hpp"
#include "support/dev_pool.hpp"
#include "support/paths.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Generous: WebKit's first start on a loaded CI machine takes a while.
constexpr auto kStartLimit = 60s;

std::string css_colour(const std::string& variable) {
  std::string css = read_file(source_dir() / "ui" / "style.css");
  std::smatch match;
  std::regex pattern("--" + variable + R"(:\s*#([0-9a-fA-F]{6}))");
  if (!std::regex_search(css, match, pattern)) return "";
  std::string hex = match[1];
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "#" + hex;
}

// Pixels per colour in a region of a screenshot, from ImageMagick's histogram.
std::map<std::string, long> colour_counts(const std::filesystem::path& shot, const WindowInfo& window) {
  std::ostringstream crop;
  crop << window.width << "x" << window.height << "+" << window.x << "+" << window.y;
  CommandOutput histogram =
      run_command("convert '" + shot.string() + "' -crop " + crop.str() + " +repage -format %c histogram:info:-");
  std::map<std::string, long> counts;
  std::regex line(R"(^\s*(\d+):.*(#[0-9A-F]{6}))");
  std::istringstream lines(histogram.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) counts[match[2]] += std::stol(match[1]);
  }
  return counts;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/wrappers/desktop_window_test.sh";
    ASSERT_NE(std::getenv("CORVANE_TRAY_TOOL"), nullptr) << "run through tests/wrappers/desktop_window_test.sh";
    log_ = data_.path().parent_path() / (data_.path().filename().string() + ".log");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "program output:\n" << read_file(log_) << "\n";
    std::filesystem::remove(log_);
  }

  std::unique_ptr<RunningProgram> start(std::vector<std::string> arguments = {},
                                        std::map<std::string, std::optional<std::string>> environment = {}) {
    environment.emplace("CORVANE_DESKTOP_HOME", data_.path().string());
    return std::make_unique<RunningProgram>(arguments, environment, log_);
  }

  // Quits through the tray menu as a user would; the exit code.
  std::optional<int> quit_from_tray(RunningProgram& program) {
    CommandOutput click = tray_tool("click Quit");
    EXPECT_EQ(click.status, 0) << click.out;
    return program.wait_for_exit(30s);
  }

  static bool viewable() {
    auto window = window_titled("Corvane");
    return window && window->viewable;
  }

  TempDir data_;
  std::filesystem::path log_;
};

TEST_F(DesktopWindow, ShowsTheLogInPageInA480By680WindowAndTakesTheKeyboard) {
  DevPool pool;
  Settings settings = default_settings();
  settings.server = pool.url();
  write_file(data_.path() / "settings.json", settings_file_text(settings));
  auto program = start();

  ASSERT_TRUE(eventually(viewable, kStartLimit));
  auto window = window_titled("Corvane");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 480);
  EXPECT_EQ(window->height, 680);

  // The page has drawn once its background and the log-in button's colour
  // fill the window; the shot is kept beside the test for people to look at.
  const std::string background = css_colour("bg");
  const std::string accent = css_colour("accent");
  ASSERT_FALSE(background.empty());
  ASSERT_FALSE(accent.empty());
  const std::filesystem::path shot = std::filesystem::current_path() / "desktop_window_login.png";
  const long area = static_cast<long>(window->width) * window->height;
  bool drawn = eventually(
      [&] {
        if (run_command("import -window root '" + shot.string() + "'").status != 0) return false;
        auto counts = colour_counts(shot, *window);
        return counts[background] > area / 4 && counts[accent] > area / 200;
      },
      kStartLimit);
  ASSERT_TRUE(drawn) << "the page never drew; see " << shot;
  std::cout << "screenshot: " << shot << "\n";

  // Keyboard: Tab reaches the e-mail field first; Return in the password
  // field submits, and the core sends the log-in to the pool.
  const std::string id = std::to_string(window->id);
  ASSERT_EQ(run_command("xdotool windowfocus --sync " + id).status, 0);
  ASSERT_EQ(run_command("xdotool key --delay 100 Tab && xdotool type --delay 30 'ada@example.org' && "
                        "xdotool key Tab && xdotool type --delay 30 'correct horse' && xdotool key Return")
                .status,
            0);
  bool sent = eventually(
      [&] {
        for (const auto& request : pool.requests_to("POST", "/api/auth/token")) {
          if (request.value("body", "").find("ada@example.org") != std::string::npos) return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(sent) << pool.requests().dump();

  EXPECT_EQ(quit_from_tray(*program), 0);
}

TEST_F(DesktopWindow, ASecondStartEndsAtOnceAndLeavesTheFirstAsItWas) {
  auto first = start({"--hidden"});
  ASSERT_EQ(tray_tool("wait-item 60").status, 0);

  auto second = start();
  EXPECT_EQ(second->wait_for_exit(30s), 0);
  // Another data folder is still the same program on this desktop.
  TempDir other_data;
  auto third = std::make_unique<RunningProgram>(
      std::vector<std::string>{},
      std::map<std::string, std::optional<std::string>>{{"CORVANE_DESKTOP_HOME", other_data.path().string()}}, log_);
  EXPECT_EQ(third->wait_for_exit(30s), 0);

  EXPECT_TRUE(first->running());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(viewable()) << "the hidden window was shown";
  EXPECT_EQ(quit_from_tray(*first), 0);
}

TEST_F(DesktopWindow, ACloseRequestHidesTheWindowAndTheTrayOpensItAgain) {
  auto program = start();
  ASSERT_TRUE(eventually(viewable, kStartLimit));
  ASSERT_EQ(tray_tool("wait-item 60").status, 0);
  auto window = window_titled("Corvane");
  ASSERT_TRUE(window);

  ASSERT_TRUE(send_close_request(window->id));
  EXPECT_TRUE(eventually([] { return !viewable(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program->running());
  EXPECT_TRUE(window_titled("Corvane").has_value()) << "the window was destroyed, not hidden";

  EXPECT_EQ(tray_tool("click 'Open Corvane'").status, 0);
  EXPECT_TRUE(eventually(viewable, 10s));
  auto shown = window_titled("Corvane");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 480);
  EXPECT_EQ(shown->height, 680);

  EXPECT_EQ(quit_from_tray(*program), 0);
}

TEST_F(DesktopWindow, AHiddenStartShowsNoWindowButTheTrayWithItsMenuAndStatus) {
  auto program = start({"--hidden"});
  ASSERT_EQ(tray_tool("wait-item 60").status, 0);
  EXPECT_EQ(tray_tool("labels").out, "Open Corvane\nStart working\nQuit\n");
  // The tray status thread replaces the first title within about a second.
  EXPECT_TRUE(eventually([] { return tray_tool("title").out == "Corvane: Paused\n"; }, 20s))
      << tray_tool("title").out;
  EXPECT_FALSE(viewable());
  EXPECT_EQ(quit_from_tray(*program), 0);
}

// What a user's home holds of the program after it ran with its defaults and
// was then removed: any entry under the program's name. Caches that every
// program shares (fonts, shaders) are not the program's.
std::set<std::string> left_in_home(const std::filesystem::path& home) {
  std::set<std::string> left;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(home, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = std::filesystem::relative(it->path(), home).string();
    std::string lower = relative;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("corvane") != std::string::npos) left.insert(relative);
  }
  return left;
}

TEST_F(DesktopWindow, AfterDeleteDataNothingOfTheProgramIsLeftInTheHome) {
  TempDir home;
  const std::map<std::string, std::optional<std::string>> defaults = {
      {"HOME", home.path().string()},  {"CORVANE_DESKTOP_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt}};
  auto program = std::make_unique<RunningProgram>(std::vector<std::string>{}, defaults, log_);
  ASSERT_TRUE(eventually(viewable, kStartLimit));
  auto window = window_titled("Corvane");
  ASSERT_TRUE(window);
  // The page has loaded once it drew its background over the window.
  const std::string background = css_colour("bg");
  const std::filesystem::path shot = data_.path() / "shot.png";
  const long area = static_cast<long>(window->width) * window->height;
  ASSERT_TRUE(eventually(
      [&] {
        return run_command("import -window root '" + shot.string() + "'").status == 0 &&
               colour_counts(shot, *window)[background] > area / 4;
      },
      kStartLimit));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local" / "share" / "Corvane"));
  EXPECT_EQ(quit_from_tray(*program), 0);

  auto removal = std::make_unique<RunningProgram>(std::vector<std::string>{"--delete-data", "--remove-sandbox"},
                                                  defaults, log_);
  EXPECT_EQ(removal->wait_for_exit(30s), 0);
  EXPECT_EQ(left_in_home(home.path()), std::set<std::string>{});
}

TEST_F(DesktopWindow, WithoutASessionBusALockFileKeepsOneInstance) {
  const std::map<std::string, std::optional<std::string>> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"}};
  auto first = start({}, no_bus);
  ASSERT_TRUE(eventually(viewable, kStartLimit)) << "no window without a session bus";

  auto second = start({}, no_bus);
  EXPECT_EQ(second->wait_for_exit(30s), 0);

  // No tray host, no notification service, no keyring: still running.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(first->running());
  first->terminate();
}

}  // namespace
}  // namespace corvane::testing
