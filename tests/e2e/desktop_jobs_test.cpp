// The real program on a desktop of its own, logged in to the development pool
// through its window: once the user has sent a job, the My jobs tab lists it
// without being touched again. The page is read as a screen reader reads it,
// through the accessibility bus (tests/wrappers/desktop_a11y.py), and clicked
// and typed into with real input events.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "foundation/settings.hpp"
#include "submit/submit.hpp"
#include "support/dev_pool.hpp"
#include "support/paths.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: WebKit's first start on a loaded CI machine takes a while.
constexpr auto kStartLimit = 60s;
constexpr const char* kEmail = "ada@example.org";
constexpr const char* kPassword = "correct horse";

// Types into a field with real key presses until the page shows `shown` in it
// (the first keys after start-up can be lost while the view warms up).
bool type_into(const std::function<bool(const json&)>& field, const std::string& keys, const std::string& shown,
               json& tree) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto node = wait_for_node(field, 10s, tree);
    if (!node || !click(*node)) return false;
    if (run_command("xdotool key --delay 50 ctrl+a BackSpace && xdotool type --delay 50 '" + keys + "'").status != 0)
      return false;
    if (wait_for_node([&](const json& n) { return field(n) && n.value("text", "") == shown; }, 5s, tree)) return true;
  }
  return false;
}

// A ZIP project with a scene at its top: the submitter sends it as it is.
std::filesystem::path write_project_zip(const std::filesystem::path& folder) {
  const auto zip = folder / "Meadow.zip";
  const std::string command =
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "z.writestr(\"meadow.blend\",b\"BLENDER-v304 a meadow\")\n"
      "z.close()' '" +
      zip.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return zip;
}

class DesktopJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/wrappers/desktop_jobs_test.sh";
    ASSERT_NE(std::getenv("CORVANE_TRAY_TOOL"), nullptr) << "run through tests/wrappers/desktop_jobs_test.sh";
    log_ = data_.path().parent_path() / (data_.path().filename().string() + ".log");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "program output:\n" << read_file(log_) << "\n";
    std::filesystem::remove(log_);
  }

  // The program as a user starts it, with its window on the accessibility bus.
  std::unique_ptr<RunningProgram> start() {
    return std::make_unique<RunningProgram>(
        std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"CORVANE_DESKTOP_HOME", data_.path().string()},
                                                          {"NO_AT_BRIDGE", std::nullopt}},
        log_);
  }

  TempDir data_;
  TempDir user_files_;
  std::filesystem::path log_;
};

TEST_F(DesktopJobs, TheListShowsTheJobTheUserHasJustSent) {
  DevPool pool;
  pool.call("add_account", {{"email", kEmail}, {"password", kPassword}, {"name", "Ada"}});
  pool.call("submit_config", {{"owner", "Ada"}});
  // Another account's job on the same pool, which the list must leave out.
  pool.call("jobs_set", {{"jobs", json::parse(R"([{"id": 12, "owner": "bob", "name": "Bob's scene",
      "status": "running", "mode": "frames", "progress": 0.5, "chunks_total": 2}])")}});
  Settings settings = default_settings();
  settings.server = pool.url();
  write_file(data_.path() / "settings.json", settings_file_text(settings));

  auto program = start();
  json tree;

  // Log in through the window.
  ASSERT_TRUE(wait_for_node(role_and_name("entry", "Email"), kStartLimit, tree))
      << "the log-in form never showed: " << tree.dump();
  ASSERT_TRUE(type_into(role_and_name("entry", "Email"), kEmail, kEmail, tree)) << tree.dump();
  std::string bullets;  // what a password field shows
  for (std::size_t i = 0; i < std::string_view(kPassword).size(); ++i) bullets += "\u2022";
  ASSERT_TRUE(type_into(role_and_name("password text", "Password"), kPassword, bullets, tree)) << tree.dump();
  ASSERT_EQ(run_command("xdotool key Return").status, 0);

  // Logged in, the tabs show; the user opens My jobs, which has nothing yet.
  auto jobs_tab = wait_for_node(role_and_name("push button", "My jobs"), 30s, tree);
  ASSERT_TRUE(jobs_tab) << "no tabs after logging in: " << tree.dump() << "\n" << pool.requests().dump();
  ASSERT_TRUE(click(*jobs_tab));
  auto empty = wait_for_node(
      [](const json& node) { return node.value("text", "") == "No jobs yet. Send one from the Submit tab."; }, 30s,
      tree);
  ASSERT_TRUE(empty) << "the empty list never showed: " << tree.dump();
  EXPECT_FALSE(tree_says(tree, "Bob's scene")) << "another account's job is listed";

  // The user sends a project ZIP with the program's own log-in.
  {
    ScopedEnv home("CORVANE_DESKTOP_HOME", data_.path().c_str());
    Request request;
    request.path = write_project_zip(user_files_.path()).string();
    request.name = "Meadow";
    request.frames = "1-20";
    request.chunk = 10;
    Submitter submitter;
    TempDir staging;
    SubmissionOutcome outcome = run_submission(submitter, request, staging.path());
    ASSERT_TRUE(std::holds_alternative<Submitted>(outcome))
        << (std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome).message : "declined");
    ASSERT_EQ(std::get<Submitted>(outcome).job_id, 101);
  }

  // The list's own poll brings the job in, on the screen inside the window.
  auto row = wait_for_node(
      [](const json& node) {
        return node.value("role", "") == "push button" && node.value("name", "").starts_with("#101 Meadow");
      },
      30s, tree);
  ASSERT_TRUE(row) << "the submitted job never showed: " << tree.dump();
  // Read as a screen reader says it: blanks collapsed, the badge in capitals.
  EXPECT_EQ((*row)["name"], "#101 Meadow WAITING #101 · animation · 0/2 chunks · 0%");
  auto window = window_titled("Corvane");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->viewable);
  EXPECT_GE((*row)["x"].get<int>(), window->x);
  EXPECT_GE((*row)["y"].get<int>(), window->y);
  EXPECT_LE((*row)["x"].get<int>() + (*row)["w"].get<int>(), window->x + window->width);
  EXPECT_LE((*row)["y"].get<int>() + (*row)["h"].get<int>(), window->y + window->height);
  EXPECT_FALSE(tree_says(tree, "No jobs yet.")) << "the empty-list notice stayed";
  EXPECT_FALSE(tree_says(tree, "Bob's scene"));

  // Kept beside the test for people to look at.
  const auto shot = std::filesystem::current_path() / "desktop_jobs_list.png";
  if (run_command("import -window root '" + shot.string() + "'").status == 0) std::cout << "screenshot: " << shot << "\n";

  // The user opens the job from the list.
  ASSERT_TRUE(click(*row));
  auto heading = wait_for_node(
      [](const json& node) { return node.value("text", "").starts_with("Job #101 · animation, frames 1–20"); }, 30s,
      tree);
  EXPECT_TRUE(heading) << "the job's details never showed: " << tree.dump();

  CommandOutput quit = tray_tool("click Quit");
  EXPECT_EQ(quit.status, 0) << quit.out;
  EXPECT_EQ(program->wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace corvane::testing
