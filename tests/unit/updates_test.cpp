/*
 * Runs the updater against a development pool, from reading the feed to starting the new version.
 * Feed publishes signed packages and manifests there, and UpdatesTest supplies hooks whose
 * sleeping and restarting are replaced, so that a pass can be watched within the test's own
 * process. A pass reads the manifest, compares versions, downloads and verifies the package, waits
 * until neither the worker nor a submission is busy, then replaces the program file and starts it.
 * Later tests use the platform's own steps in a child process, and the last one runs the built
 * program itself.
 */
#include "app/updates.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "job_test_support.hpp"
#include "minisign_keys.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DevPool;
using testing::latin1;
using testing::MinisignKeys;
using testing::TempDir;

// Serves both as the manifest entry Feed publishes and as the platform the updater looks for, so
// the two must agree.
constexpr const char* kPlatform = "linux-x86_64";

std::vector<std::string> log_messages(Shared& shared) {
  std::lock_guard lock(shared.log_mutex);
  std::vector<std::string> messages;
  // Cuts the time in front of each line: "10:00:00" and two blanks make 10 characters. A line
  // shorter than that would make substr throw.
  for (const auto& line : shared.log) messages.push_back(line.substr(10));
  return messages;
}

std::string update_text(UpdateStatus& status) {
  // Returns a copy made under the lock, since a pass may be changing the text on another thread.
  std::lock_guard lock(status.mutex);
  return status.text;
}

// Waits (generously) until the condition holds.
template <typename F>
bool eventually(F condition) {
  // 3000 rounds of 10 ms give about 30 seconds, plus the time the condition itself takes. The
  // check after the loop catches a change during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A feed on the development pool with packages signed by a key pair of the
// test's own.
class Feed {
 public:
  // Both key pairs live in the same folder, so the second one gets a name of its own. The pool is
  // kept by reference and must outlive the feed.
  Feed(DevPool& pool, const fs::path& folder) : pool_(pool), keys_(folder), other_keys_(folder, "other") {}

  const MinisignKeys& keys() const { return keys_; }
  const MinisignKeys& other_keys() const { return other_keys_; }

  // Publishes `package` as `version`; `signature` defaults to a good one.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
               bool redirect = false) {
    // The package goes up before the manifest that names it. latin1 lets any byte of the package
    // travel as JSON text, and the manifest's address is relative to the server.
    const std::string name = "corvane-" + version;
    pool_.call("package_put", {{"name", name}, {"data", latin1(package)}, {"redirect", redirect}});
    // An empty signature is still a given one and is published as such; only a missing one is
    // replaced by a good one. The Windows entry is there to show that the updater picks its own
    // platform.
    set_manifest({{"version", version},
                  {"notes", "test"},
                  {"platforms",
                   {{kPlatform, {{"url", "/app/packages/" + name}, {"signature", signature.value_or(keys_.sign(package))}}},
                    {"windows-x86_64", {{"url", "/app/packages/other.msi"}, {"signature", "x"}}}}}});
  }
  // A null manifest with status 200 makes the pool answer 404, which the tests use as "no feed".
  void set_manifest(const json& manifest, int status = 200) {
    pool_.call("feed_set", {{"manifest", manifest}, {"status", status}});
  }

 private:
  DevPool& pool_;
  MinisignKeys keys_;
  MinisignKeys other_keys_;
};

// A program file in a temporary folder and hooks that replace it for real but only record the
// restart. `pool` and `dir` must stay declared before `feed`, which is built from them. The hooks
// capture this object, so no pass may outlive the test.
class UpdatesTest : public ::testing::Test {
 protected:
  DevPool pool;
  TempDir dir;
  Feed feed{pool, dir.path()};
  std::shared_ptr<Shared> shared;
  Submitter submitter;
  UpdateStatus status;
  UpdateHooks hooks;
  fs::path program = dir.path() / "corvane";
  // Atomic because the pass counts up on its own thread while the test watches the number.
  std::atomic<int> quiet_waits{0};
  std::vector<std::vector<std::string>> restarts;
  // When set, the recorded restart reports this error instead of success.
  std::optional<std::string> restart_failure;
  const std::string old_program = "#!/bin/sh\necho 0.3.0\n";
  const std::string new_program = "#!/bin/sh\necho 0.4.0\n";

  void SetUp() override {
    Settings settings = default_settings();
    // The extra slash makes every pass that keeps this server go through the removal of trailing
    // slashes.
    settings.server = pool.url() + "/";
    shared = new_shared(settings);
    set_status(*shared, "stopped", "Paused");
    testing::write_file(program, old_program);
    ::chmod(program.c_str(), 0755);

    hooks.build_updater = build_updater;
    hooks.sleep = [this](std::uint64_t seconds) {
      // Inside a pass the only expected sleep is the poll for a quiet moment. It is shortened to 5
      // ms and counted, so tests can tell that the pass is still holding back.
      EXPECT_EQ(seconds, kQuietMomentPollSeconds);
      ++quiet_waits;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The updater accepts this test's first key pair; packages signed by other_keys() must
    // therefore be refused.
    hooks.base_config.public_key = feed.keys().configured_key();
    hooks.base_config.current_version = "0.3.0";
    hooks.base_config.platform = kPlatform;
    hooks.base_config.program = program;
    hooks.base_config.arguments = {"--hidden"};
    hooks.base_config.replace_program = replace_program_file;
    hooks.base_config.start_program = [this](const fs::path& started, const std::vector<std::string>& arguments) {
      EXPECT_EQ(started, program);
      // Recorded before the configured failure is returned, so a failed restart counts as an
      // attempt as well.
      restarts.push_back(arguments);
      if (restart_failure) return Status(fail(*restart_failure));
      return Status();
    };
  }

  // Blocks until the pass is over, including any wait for a quiet moment; tests that need to watch
  // the wait call it on a thread.
  Status pass() { return update_pass(*shared, submitter, status, hooks); }

  // Asks the feed without downloading or installing. The address is filled in here because the
  // base configuration has none; update_pass takes it from the shared settings instead.
  Result<std::optional<AvailableUpdate>> check() {
    UpdaterConfig config = hooks.base_config;
    config.endpoints = {update_feed_address(pool.url())};
    auto updater = build_updater(config);
    if (!updater) return fail(updater.error());
    return (*updater)->check();
  }

  // Besides the program's content, this looks for files starting with ".corvane" next to it, which
  // an abandoned installation could leave. It doesn't fit after a failed restart, when the file
  // has already been replaced and an attempt recorded.
  void expect_nothing_installed() {
    EXPECT_EQ(testing::read_file(program), old_program);
    EXPECT_TRUE(restarts.empty());
    EXPECT_FALSE(shared->update_pending.load());
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".corvane")) leftovers.push_back(entry.path());
    EXPECT_TRUE(leftovers.empty());
  }
};

TEST(UpdateFeedAddress, IsTheServerWithoutTrailingSlashes) {
  EXPECT_EQ(update_feed_address("https://pool.example"), "https://pool.example/app/latest.json");
  EXPECT_EQ(update_feed_address("https://pool.example///"), "https://pool.example/app/latest.json");
  // An empty server still gives a text here; it is the pass that turns it down, as
  // ServerAddressesThatAreNotHttpsAreRefused shows.
  EXPECT_EQ(update_feed_address(""), "/app/latest.json");
}

TEST_F(UpdatesTest, OnlyAHigherVersionIsAnUpdate) {
  struct Case {
    std::string version;
    bool update;
  };
  // Parts compare as numbers, so 0.10.0 is above 0.3.0. A pre-release ranks below its release:
  // 0.3.0-rc.1 is older than 0.3.0, yet 0.4.0-beta.1 is newer. Build data such as +build.7 doesn't
  // count, and neither does a leading "v".
  const std::vector<Case> cases = {
      {"0.3.1", true},        {"0.4.0", true},         {"0.10.0", true},      {"1.0.0", true},
      {"v0.4.0", true},       {"0.4.0-beta.1", true},  {"0.3.0", false},      {"v0.3.0", false},
      {"0.3.0+build.7", false}, {"0.2.9", false},      {"0.3.0-rc.1", false}, {"0.0.1", false},
  };
  for (const auto& c : cases) {
    feed.publish(c.version, new_program);
    auto found = check();
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.version;
    if (c.update) {
      // The version is handed on as the feed wrote it, "v" included, while the relative package
      // address comes back complete with the server in front.
      EXPECT_EQ((*found)->version, c.version);
      EXPECT_EQ((*found)->url, pool.url() + "/app/packages/corvane-" + c.version);
    }
  }
}

TEST_F(UpdatesTest, NoUpdateLeavesNoTrace) {
  feed.publish("0.2.0", new_program);  // a downgrade is never offered
  EXPECT_TRUE(pass());
  EXPECT_TRUE(log_messages(*shared).empty());
  EXPECT_EQ(update_text(status), "");
  // The version is compared before anything is fetched, so the package is never requested.
  EXPECT_TRUE(pool.requests_to("GET", "/app/packages/corvane-0.2.0").empty());
  expect_nothing_installed();
  const auto asked = pool.requests_to("GET", "/app/latest.json");
  ASSERT_EQ(asked.size(), 1u) << "the feed is on the configured server";
  EXPECT_EQ(asked[0]["headers"].count("x-api-key"), 0u) << "the feed needs no key";
}

TEST_F(UpdatesTest, FeedsThatCannotBeReadFailWithTheirReason) {
  struct Case {
    std::string name;
    json manifest;
    int status;
    std::string expected;
  };
  const json good_entry = {{"url", "/app/packages/x"}, {"signature", "s"}};
  // The cases follow the manifest inwards: the response, the outer object, the version, the
  // platform's entry, its fields and finally the package's address. Those about the platform offer
  // 0.4.0, a version worth installing.
  const std::vector<Case> cases = {
      {"no feed", json(), 200, "Update check request failed with status: 404 Not Found"},
      {"server error", json::object(), 503, "Update check request failed with status: 503 Service Unavailable"},
      {"not an object", json::array({1}), 200, "the update manifest isn't a JSON object"},
      {"no version", {{"platforms", json::object()}}, 200, "the update manifest has no version"},
      {"two-part version", {{"version", "1.0"}}, 200, "the update manifest's version isn't valid: 1.0"},
      {"no package for us", {{"version", "0.4.0"}, {"platforms", {{"windows-x86_64", good_entry}}}}, 200,
       "the update manifest has no package for linux-x86_64"},
      {"no signature", {{"version", "0.4.0"}, {"platforms", {{kPlatform, {{"url", "/x"}}}}}}, 200,
       "the update manifest's package for linux-x86_64 lacks its url or signature"},
      {"plain http package", {{"version", "0.4.0"}, {"platforms", {{kPlatform, {{"url", "http://127.0.0.1/p"}, {"signature", "s"}}}}}},
       200, "refusing the update package at http://127.0.0.1/p: only https is allowed"},
  };
  for (const auto& c : cases) {
    feed.set_manifest(c.manifest, c.status);
    Status result = pass();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // A body that isn't JSON at all ends with the same message as the JSON array above.
  pool.fault({{"path", "^/app/latest.json$"}, {"status", 200}, {"body", "<html>not json</html>"}});
  EXPECT_EQ(pass().error(), "the update manifest isn't a JSON object");
  expect_nothing_installed();
}

TEST_F(UpdatesTest, ServerAddressesThatAreNotHttpsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "bad server address: "},
      {"not a url at all", "bad server address: "},
      {"http://127.0.0.1:9", "refusing the update address http://127.0.0.1:9/app/latest.json: only https is allowed"},
  };
  for (const auto& [server, expected] : cases) {
    {
      // The lock is held just for this change and released before pass() reads the settings.
      std::lock_guard lock(shared->settings_mutex);
      shared->settings.server = server;
    }
    Status result = pass();
    ASSERT_FALSE(result) << server;
    // Only the start is compared, because the rest of a "bad server address" message is the URL
    // parser's own wording.
    EXPECT_TRUE(result.error().starts_with(expected)) << server << ": " << result.error();
    EXPECT_GT(result.error().size(), std::string("bad server address: ").size()) << "the parser's message follows";
  }
  EXPECT_TRUE(pool.requests().empty());
}

TEST_F(UpdatesTest, AnUpdateWaitsForTheWorkerToBeBetweenChunks) {
  set_status(*shared, "rendering", "Rendering frame 3");
  // The package is served through a redirect here, so the download has to follow it to get the
  // right bytes.
  feed.publish("0.4.0", new_program, std::nullopt, /*redirect=*/true);
  // Starts out as a failure, so a pass that never stored its result can't look like a success. The
  // thread writes it, and the test reads it only after the join.
  Status result = fail("not finished");
  std::thread task([&] { result = pass(); });

  // This text means the package has been downloaded and the pass is now polling the worker's
  // state.
  ASSERT_TRUE(eventually([&] { return update_text(status) == "Version 0.4.0 will install after the current chunk"; }));
  EXPECT_TRUE(shared->update_pending.load()) << "the worker leases nothing new meanwhile";
  ASSERT_TRUE(eventually([&] { return quiet_waits.load() >= 3; }));
  EXPECT_EQ(testing::read_file(program), old_program) << "nothing installs while a chunk renders";
  for (const char* busy : {"starting", "benchmark", "uploading"}) {
    set_status(*shared, busy, "");
    // Two more polls are needed because the first may belong to a look taken before the state
    // changed; the second shows that the new state also holds the installation back.
    const int seen = quiet_waits.load();
    ASSERT_TRUE(eventually([&] { return quiet_waits.load() >= seen + 2; }));
  }
  EXPECT_TRUE(restarts.empty());

  // "waiting" is a state between chunks, so the next poll ends the wait and the installation goes
  // ahead.
  set_status(*shared, "waiting", "Updating the app\u2026");
  task.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(testing::read_file(program), new_program);
  struct stat mode {};
  ASSERT_EQ(::stat(program.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0755u) << "the new program keeps the old one's permissions";
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"--hidden"}}));
  EXPECT_EQ(update_text(status), "Installing version 0.4.0\u2026");
  // The log gets one line for the download and one for the installation; the wait between them
  // appears only in the page's text.
  EXPECT_EQ(log_messages(*shared), (std::vector<std::string>{
                                       "A new version of the app is out (0.4.0); downloading it",
                                       "Installing version 0.4.0; the app restarts by itself",
                                   }));
}

TEST_F(UpdatesTest, ARunningSubmissionHoldsTheInstall) {
  for (const char* idle : {"waiting", "away", "stopped", "error"}) {
    // Each round undoes the one before, which installed the new program, recorded a restart and
    // may have left the pending flag set.
    testing::write_file(program, old_program);
    restarts.clear();
    shared->update_pending = false;
    set_status(*shared, idle, "");
    // Set before the pass starts: the worker's state alone would allow the installation at once,
    // so the submission is the one thing holding it.
    submitter.submitting = true;
    feed.publish("0.4.0", new_program);
    Status result = fail("not finished");
    std::thread task([&] { result = pass(); });
    // The counter runs on across the four rounds, so progress is measured from here and not from
    // zero.
    const int seen = quiet_waits.load();
    ASSERT_TRUE(eventually([&] { return quiet_waits.load() >= seen + 3; })) << idle;
    EXPECT_EQ(testing::read_file(program), old_program) << idle;
    submitter.submitting = false;
    task.join();
    EXPECT_TRUE(result) << idle;
    EXPECT_EQ(testing::read_file(program), new_program) << idle;
  }
}

TEST_F(UpdatesTest, AnUpdateWhoseSignatureDoesNotHoldIsNeverInstalled) {
  std::string tampered = new_program;
  // Replaces the final line break by a blank: the length stays the same and just one byte differs
  // from what was signed.
  tampered.back() = ' ';
  std::string other_comment = feed.keys().sign(new_program, "good");
  // The 21 characters are "trusted comment: " (17) and "good" (4). The package's own signature
  // still matches after this; what no longer matches is the second signature, which covers the
  // comment.
  other_comment.replace(other_comment.find("trusted comment: good"), 21, "trusted comment: evil");
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string expected;
  };
  // Each case breaks one thing and expects its own message, so a refusal for the wrong reason
  // fails the test too.
  const std::vector<Case> cases = {
      {"tampered package", tampered, feed.keys().sign(new_program), "the update's signature doesn't match the package"},
      {"another key", new_program, feed.other_keys().sign(new_program),
       "the update is signed with another key than this program trusts"},
      {"changed trusted comment", new_program, other_comment, "the update's trusted comment doesn't match its signature"},
      {"legacy signature", new_program, feed.keys().sign(new_program, "old", true),
       "the update's signature uses an unsupported algorithm (only prehashed Ed25519 is accepted)"},
      {"no signature at all", new_program, "", "the update's signature isn't a minisign signature"},
  };
  for (const auto& c : cases) {
    feed.publish("0.4.0", c.served, c.signature);
    Status result = pass();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    expect_nothing_installed();
  }
  EXPECT_EQ(quiet_waits.load(), 0);
}

TEST_F(UpdatesTest, APackageThatCannotBeDownloadedEndsThePass) {
  feed.publish("0.4.0", new_program);
  pool.fault({{"path", "^/app/packages/"}, {"status", 404}, {"body", "gone"}});
  EXPECT_EQ(pass().error(), "Download request failed with status: 404 Not Found");
  pool.fault({{"path", "^/app/packages/"}, {"cut", true}});
  // Only the start is fixed, since the rest describes the broken connection in the transport's
  // words.
  EXPECT_TRUE(pass().error().starts_with("can't reach the update server: "));
  expect_nothing_installed();
}

TEST_F(UpdatesTest, AFailedInstallOrRestartLetsTheWorkerLeaseAgain) {
  feed.publish("0.4.0", new_program);
  // Fails without touching the file, so the program must still be the old one and no restart may
  // have been tried.
  hooks.base_config.replace_program = [](const fs::path&, std::string_view) -> Status {
    return fail("can't install the update: disk full");
  };
  EXPECT_EQ(pass().error(), "can't install the update: disk full");
  expect_nothing_installed();

  // The real replacement is back, so this time the file does change and only the start fails. That
  // is why just the flag is checked afterwards: if it stayed set, the worker would lease nothing
  // more.
  hooks.base_config.replace_program = replace_program_file;
  restart_failure = "can't start the new version: Exec format error";
  EXPECT_EQ(pass().error(), "can't start the new version: Exec format error");
  EXPECT_FALSE(shared->update_pending.load());
}

// The loop's own reporting: a failed pass empties the page's text and logs
// one line; the next pass comes four hours later.
TEST_F(UpdatesTest, TheLoopReportsAFailedPassAndWaitsFourHours) {
  // Thrown from the sleep hook to get out of update_loop. It isn't derived from std::exception,
  // unlike the errors the loop reports as unexpected.
  struct LoopEnded {};
  std::vector<std::uint64_t> sleeps;
  hooks.sleep = [&](std::uint64_t seconds) {
    sleeps.push_back(seconds);
    if (sleeps.size() == 3) throw LoopEnded{};
  };
  // Leftover text from an earlier step, so that finding it empty at the end means the loop cleared
  // it.
  set_update_status(status, "Downloading version 0.4.0\u2026");
  feed.set_manifest(json(), 200);
  // The loop wants shared ownership, but the fixture owns these objects as members; the empty
  // deleter keeps the pointers from destroying them.
  auto shared_status = std::shared_ptr<UpdateStatus>(&status, [](UpdateStatus*) {});
  auto shared_submitter = std::shared_ptr<Submitter>(&submitter, [](Submitter*) {});
  EXPECT_THROW(update_loop(shared, shared_submitter, shared_status, hooks), LoopEnded);
  // 20 seconds before the first pass, then 14400 (four hours) after each. The third sleep ends the
  // loop, so exactly two passes ran, which matches the two log lines below.
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{20, 14400, 14400}));
  EXPECT_EQ(update_text(status), "");
  EXPECT_EQ(log_messages(*shared),
            (std::vector<std::string>{"Update check failed: Update check request failed with status: 404 Not Found",
                                      "Update check failed: Update check request failed with status: 404 Not Found"}));
}

// An error nothing foresaw ends its pass like any failure, and the loop goes
// on; an update that was waiting to be installed no longer holds the worker.
TEST_F(UpdatesTest, TheLoopReportsAnUnforeseenErrorAndGoesOn) {
  struct LoopEnded {};
  std::vector<std::uint64_t> sleeps;
  hooks.sleep = [&](std::uint64_t seconds) {
    // Polls for a quiet moment return at once and aren't recorded, so the list holds the loop's
    // own waits alone.
    if (seconds == kQuietMomentPollSeconds) return;
    sleeps.push_back(seconds);
    if (sleeps.size() == 3) throw LoopEnded{};
  };
  feed.publish("0.4.0", new_program);
  int builds = 0;
  hooks.build_updater = [&](UpdaterConfig config) -> Result<std::unique_ptr<Updater>> {
    // Only the first pass fails while building its updater; the second gets a real one and reaches
    // the installation, where replace_program throws.
    if (++builds == 1) throw std::runtime_error("out of file handles");
    return build_updater(std::move(config));
  };
  hooks.base_config.replace_program = [](const fs::path&, std::string_view) -> Status {
    throw std::runtime_error("the disk went away");
  };
  auto shared_status = std::shared_ptr<UpdateStatus>(&status, [](UpdateStatus*) {});
  auto shared_submitter = std::shared_ptr<Submitter>(&submitter, [](Submitter*) {});
  EXPECT_THROW(update_loop(shared, shared_submitter, shared_status, hooks), LoopEnded);
  EXPECT_EQ(sleeps, (std::vector<std::uint64_t>{20, 14400, 14400}));
  // The first line is the whole of the first pass. The other three belong to the second, which got
  // as far as announcing the installation before the exception.
  EXPECT_EQ(log_messages(*shared),
            (std::vector<std::string>{"Update check failed: unexpected error: out of file handles",
                                      "A new version of the app is out (0.4.0); downloading it",
                                      "Installing version 0.4.0; the app restarts by itself",
                                      "Update check failed: unexpected error: the disk went away"}));
  EXPECT_EQ(update_text(status), "");
  // The exception left the pass after the update had been announced, so this shows the flag is
  // cleared on that way out as well.
  EXPECT_FALSE(shared->update_pending.load());
}

// The real install: a separate process (this test program again) runs a pass
// with the platform's own steps; the new program is renamed over the old one
// and exec'd in place of that process with the same arguments.
class UpdateInstallTest : public UpdatesTest {
 protected:
  // The same path is written into starting_program below; the two must stay equal.
  const fs::path marker = dir.path() / "started";
  // printf repeats '%s|' for each argument, and the quoted "$@" keeps "two words" in one piece, so
  // the marker shows where each argument ends.
  const std::string starting_program =
      "#!/bin/sh\nprintf '%s|' 0.4.0 \"$@\" > \"" + (dir.path() / "started").string() + "\"\n";

  // Runs the child pass, optionally inside bwrap with `read_only` bound
  // read-only; returns its exit code.
  int run_child(const std::string& expect, const std::optional<fs::path>& read_only = {}) {
    // Resolved to a real path here, before the fork, so that the command names this test binary
    // even when bwrap is what gets started.
    const std::string self = fs::read_symlink("/proc/self/exe");
    std::vector<std::string> command;
    // bwrap applies its binds in order: first the whole file system as it is, then the folder once
    // more as read-only on top. The other way round, the first bind would cover the second.
    if (read_only) command = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", *read_only, *read_only, "--"};
    command.insert(command.end(), {self, "--gtest_filter=UpdateInstallChild.*"});
    // These variables are set before the fork so that the child inherits them, and they last until
    // this function returns, after the child has ended.
    testing::ScopedEnv mode("CORVANE_UPDATE_CHILD", expect.c_str());
    testing::ScopedEnv where("CORVANE_UPDATE_CHILD_DIR", dir.path().c_str());
    testing::ScopedEnv server("CORVANE_UPDATE_CHILD_SERVER", pool.url().c_str());
    const std::string key = feed.keys().configured_key();
    testing::ScopedEnv trusted("CORVANE_UPDATE_CHILD_KEY", key.c_str());
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv;
      // The pointers lead into `command`, which must not change before the exec; the closing null
      // is what marks the end of the list.
      for (auto& part : command) argv.push_back(part.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only when the exec fails. _exit leaves at once, without the parent's exit handlers
      // and buffered output being run a second time in the copy.
      _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A child ended by a signal has no exit code and gives -1, which no test takes for success.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
};

TEST_F(UpdateInstallTest, ReplacesTheProgramAndStartsTheNewVersion) {
  feed.publish("0.4.0", starting_program);
  // On success the child process has become the new program, so this 0 is the script's exit code
  // and not a test result. Had the pass returned instead, the child's assertion on "refused" would
  // fail and give another code.
  ASSERT_EQ(run_child("installed"), 0);
  EXPECT_EQ(testing::read_file(program), starting_program);
  EXPECT_EQ(testing::read_file(marker), "0.4.0|--hidden|two words|") << "started with the same arguments";
}

TEST_F(UpdateInstallTest, AProgramInAFolderItCannotWriteStaysAsItWas) {
  feed.publish("0.4.0", starting_program);
  // Here the 0 does come from the child's test, which saw the pass return with the expected error.
  ASSERT_EQ(run_child("refused", dir.path()), 0);
  EXPECT_EQ(testing::read_file(program), old_program);
  EXPECT_FALSE(fs::exists(marker));
}

// The child side of UpdateInstallTest; skipped in ordinary runs.
TEST(UpdateInstallChild, RunsOnePass) {
  const char* expect = std::getenv("CORVANE_UPDATE_CHILD");
  if (expect == nullptr) GTEST_SKIP() << "runs only as UpdateInstallTest's child";
  const fs::path folder = std::getenv("CORVANE_UPDATE_CHILD_DIR");
  Settings settings = default_settings();
  settings.server = std::getenv("CORVANE_UPDATE_CHILD_SERVER");
  auto shared = new_shared(settings);
  // A state between chunks, so the pass doesn't have to wait; the default hooks are in use here
  // and would really sleep.
  set_status(*shared, "waiting", "");
  Submitter submitter;
  UpdateStatus status;

  UpdaterConfig config = platform_updater_config();
  // The values the program ships with are checked first, because the lines after these replace
  // some of them by the test's own.
  EXPECT_EQ(config.current_version, CORVANE_VERSION);
  EXPECT_EQ(config.platform, kPlatform);
  EXPECT_EQ(config.public_key, kUpdatePublicKey);
  config.public_key = std::getenv("CORVANE_UPDATE_CHILD_KEY");
  config.current_version = "0.3.0";
  config.program = folder / "corvane";
  config.arguments = {"--hidden", "two words"};
  Status result = update_pass(*shared, submitter, status, default_update_hooks(config));

  // Only a failed install returns here.
  ASSERT_EQ(std::string(expect), "refused") << result.error();
  ASSERT_FALSE(result);
  // The message names the folder and the system's reason, which is the read-only bind made by
  // run_child.
  EXPECT_TRUE(result.error().starts_with("can't install the update: the folder " + folder.string() +
                                         " can't be written (Read-only file system)"))
      << result.error();
  EXPECT_FALSE(shared->update_pending.load());
}

// The whole program: a running Corvane finds the update on its pool, replaces
// its own file and the new version starts in its place, on the same display
// and bus. The "second build" is the built program with its version text
// changed to 0.4.0; both copies trust this test's key instead of the
// shipped one (same-length texts, changed in the copies only).
std::string replace_all(std::string bytes, const std::string& from, const std::string& to, int& count) {
  // The search goes on behind the inserted text, so a replacement containing `from` isn't replaced
  // again. `from` must not be empty, and `count` is added to rather than reset.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  return bytes;
}

TEST(ProgramUpdate, TheRunningProgramReplacesItselfAndTheNewVersionStarts) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the display the wrapper starts";
  DevPool pool;
  TempDir dir;
  Feed feed(pool, dir.path());

  const std::string key = feed.keys().configured_key();
  // Both texts must be equally long: a longer or shorter key would shift everything behind it in
  // the executable.
  ASSERT_EQ(key.size(), std::string(kUpdatePublicKey).size());
  int keys = 0, versions = 0;
  const std::string current = replace_all(testing::read_file(testing::program_path()), kUpdatePublicKey, key, keys);
  ASSERT_EQ(keys, 1) << "the built-in key appears once in the program";
  // The explicit length of 6 keeps the closing zero byte in the search text, so only places where
  // a text ends in 0.3.0 are changed.
  const std::string next = replace_all(current, std::string("0.3.0\0", 6), std::string("0.4.0\0", 6), versions);
  ASSERT_GE(versions, 1);

  const fs::path program = dir.path() / "bin" / "corvane";
  fs::create_directories(program.parent_path());
  testing::write_file(program, current);
  ::chmod(program.c_str(), 0755);
  feed.publish("0.4.0", next);

  const fs::path home = dir.path() / "home";
  // Set before both save_settings and the fork, so the settings written here are the ones the
  // started program reads.
  testing::ScopedEnv data("CORVANE_DESKTOP_HOME", home.c_str());
  Settings settings = default_settings();
  settings.server = pool.url();
  save_settings(settings);

  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "--hidden", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ends the program however the test is left, also through a failed ASSERT. It gets about five
  // seconds (50 times 100 ms) to end by itself after SIGTERM.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  // The user agent carries the version, which tells the old program's requests from the new one's
  // although the process number is the same.
  auto feed_asked_by = [&](const std::string& agent) {
    for (const auto& request : pool.requests_to("GET", "/app/latest.json"))
      if (request["headers"].value("user-agent", "") == agent) return true;
    return false;
  };
  // The first look is 20 s after start; the install follows at once, as the
  // worker is stopped. The new version looks 20 s after its own start.
  bool replaced = false, new_version_asked = false;
  // 1200 rounds of 100 ms allow at least two minutes for the two waits of 20 seconds and the
  // installation between them. The loop ends as soon as the new version has asked for the feed.
  for (int i = 0; i < 1200 && !new_version_asked; ++i) {
    replaced = replaced || testing::read_file(program) == next;
    new_version_asked = feed_asked_by("Corvane-Desktop/0.4.0");
    // 0 means the process is still running. An exec keeps the process number, so a restart in
    // place never shows up as an end here.
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended instead of restarting";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(feed_asked_by("Corvane-Desktop/0.3.0"));
  EXPECT_EQ(pool.requests_to("GET", "/app/packages/corvane-0.4.0").size(), 1u);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(new_version_asked) << "the new version runs in the same process and checks its feed";
  // The kernel lists the arguments with a zero byte after each. The length of 10 covers the one
  // ending the path, the 8 characters of --hidden and the one ending those.
  EXPECT_EQ(testing::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline"),
            program.string() + std::string("\0--hidden\0", 10));
  EXPECT_EQ(pool.requests_to("GET", "/app/packages/corvane-0.4.0").size(), 1u) << "0.4.0 is not newer than itself";
}

}  // namespace
}  // namespace corvane
