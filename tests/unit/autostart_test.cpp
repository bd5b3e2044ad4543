// The XDG autostart entry: where it lives, what it holds, and that a desktop
// launching it really starts the program with --hidden.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux_facilities.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class AutostartTest : public ::testing::Test {
 protected:
  // Must stay first: the two members below take their paths from this folder when they are
  // initialised.
  TempDir config_;
  // Points the configuration folder at the temporary one, which keeps the tests away from the
  // user's real autostart entries.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().c_str()};
  std::filesystem::path entry_ = config_.path() / "autostart" / "io.corvane.desktop.desktop";
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  auto autostart = make_xdg_autostart("/opt/corvane/corvane");
  EXPECT_EQ(xdg_autostart_file(), entry_);
  EXPECT_FALSE(autostart->is_enabled());

  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(read_file(entry_),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Comment=Corvane desktop worker\n"
            "Exec=\"/opt/corvane/corvane\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-Corvane-Autostart=true\n");
  EXPECT_TRUE(autostart->is_enabled());
  // Enabling twice keeps one entry.
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_TRUE(autostart->is_enabled());

  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_FALSE(std::filesystem::exists(entry_));
  EXPECT_FALSE(autostart->is_enabled());
  // Disabling when there is no entry is a success, so callers needn't check first.
  EXPECT_TRUE(autostart->disable().ok());
}

TEST_F(AutostartTest, ConfigFolderFallsBackToHome) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  const auto expected = home.path() / ".config" / "autostart" / "io.corvane.desktop.desktop";
  {
    // A null value removes the variable for this block; the next block sets it again with another
    // value.
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(xdg_autostart_file(), expected);
  }
  {
    // The XDG base directory rules call for absolute paths, so a relative value is ignored and the
    // result is the same as with no value.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(xdg_autostart_file(), expected);
  }
}

TEST_F(AutostartTest, OnlyOurEntryForThisProgramCountsAsEnabled) {
  auto autostart = make_xdg_autostart("/opt/corvane/corvane");
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
    // Kept apart from enabled because the two ask different things: removal needs only our marker
    // key in the right group, while being enabled also needs the matching program path and no key
    // that switches the entry off.
    bool removed_by_disable;
  };
  const std::string ours_head =
      "[Desktop Entry]\nType=Application\nName=Corvane\nX-Corvane-Autostart=true\n";
  // An entry of ours with an old program path, for example, is reported as not enabled but is
  // still deleted by disable. One without the marker stays, even though its Exec line is the same
  // as ours.
  const Case cases[] = {
      {"someone else's entry", "[Desktop Entry]\nType=Application\nExec=\"/opt/corvane/corvane\" --hidden\n",
       false, false},
      {"ours, another program path",
       ours_head + "Exec=\"/old/place/corvane\" --hidden\n", false, true},
      {"ours, hidden", ours_head + "Exec=\"/opt/corvane/corvane\" --hidden\nHidden=true\n", false, true},
      {"ours, switched off by the desktop",
       ours_head + "Exec=\"/opt/corvane/corvane\" --hidden\nX-GNOME-Autostart-enabled=false\n", false,
       true},
      {"ours, keys spaced and CRLF lines",
       "[Desktop Entry]\r\nX-Corvane-Autostart = true\r\nExec = \"/opt/corvane/corvane\" --hidden\r\n", true,
       true},
      {"ours, but the keys in another group",
       "[Desktop Action x]\nX-Corvane-Autostart=true\nExec=\"/opt/corvane/corvane\" --hidden\n", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(entry_, c.text);
    EXPECT_EQ(autostart->is_enabled(), c.enabled);
    // Succeeds in each case, also when the entry belongs to someone else and is left in place.
    ASSERT_TRUE(autostart->disable().ok());
    EXPECT_EQ(!std::filesystem::exists(entry_), c.removed_by_disable);
  }
}

TEST_F(AutostartTest, ExecQuotesThePathForTheDesktopEntryFormat) {
  ASSERT_TRUE(make_xdg_autostart("/opt/my \"apps\"/100% $x `y` \\/corvane")->enable().ok());
  const std::string text = read_file(entry_);
  // Two layers of escaping meet here. Inside the quoted argument, a quote, dollar sign, backtick
  // or backslash gets a backslash before it; then the entry's string format doubles each
  // backslash. The path's single backslash thus becomes two and then four in the file, which this
  // literal spells with eight. A percent sign is doubled, since a single one begins a field code.
  EXPECT_NE(text.find("\nExec=\"/opt/my \\\\\"apps\\\\\"/100%% \\\\$x \\\\`y\\\\` \\\\\\\\/corvane\" --hidden\n"),
            std::string::npos)
      << text;
}

TEST_F(AutostartTest, EnableReportsAFolderThatCannotBeMade) {
  // A file where the autostart folder should be.
  write_file(config_.path() / "autostart", "not a folder");
  auto autostart = make_xdg_autostart("/opt/corvane/corvane");
  Status enabled = autostart->enable();
  ASSERT_FALSE(enabled.ok());
  // Only the beginning is compared, as the reason after the colon comes from the system.
  EXPECT_EQ(enabled.error().rfind("can't write the autostart entry " + entry_.string() + ": ", 0), 0u)
      << enabled.error();
  EXPECT_FALSE(autostart->is_enabled());
}

// The entry, launched by GIO as a desktop session would at log-in, starts
// the program at an awkward path with exactly one argument, --hidden.
TEST_F(AutostartTest, DesktopLaunchStartsTheProgramWithHidden) {
  TempDir place;
  // ("%" is left out: GLib checks the program's path before it turns "%%"
  // back into "%", so no entry can start a program under such a path.)
  const auto folder = place.path() / "my \"apps\" $HOME `x` \\ here";
  const auto program = folder / "corvane";
  const auto record = place.path() / "arguments";
  // Writes its own path and then each argument on a line of its own. The rename at the end makes
  // the record appear in one step, so the waiting loop below can't read a half-written file.
  write_file(program, "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$RECORD.tmp\"\n"
                      "mv \"$RECORD.tmp\" \"$RECORD\"\n");
  ::chmod(program.c_str(), 0755);
  // The launched script inherits this variable and learns from it where to write.
  ScopedEnv record_env("RECORD", record.c_str());

  auto autostart = make_xdg_autostart(program);
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_TRUE(autostart->is_enabled());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  // Released before the assertion, which would leave the test early on a failed launch.
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The launch returns without waiting for the program to finish, so the test polls for the record
  // until the deadline.
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first line is the path as the script saw it, which proves that the quoting survives the
  // round trip; an extra or split argument would add lines.
  EXPECT_EQ(read_file(record), program.string() + "\n--hidden\n");
}

}  // namespace
}  // namespace corvane
