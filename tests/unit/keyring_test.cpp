// Runs under tests/wrappers/keyring_test.sh: a private session bus with a
// real gnome-keyring-daemon and an unlocked login keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"
#include "support/paths.hpp"
#include "support/thread_limit.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// The keyring daemon's process, from the bus.
pid_t keyring_daemon_pid() {
  const std::string reply =
      run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  const auto at = reply.find("uint32 ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

bool secrets_name_has_owner() {
  return run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

// Polls until the keyring's bus name is owned (or not); false after 20 s.
bool wait_for_secrets_owner(bool owned) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (secrets_name_has_owner() != owned) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr ||
        std::getenv("CORVANE_TEST_NO_BUS") != nullptr)
      GTEST_SKIP() << "run through keyring_test.sh";
  }
};

// First of the keyring tests, so the threads also race to make the first
// connection of the process.
TEST_F(Keyring, ReadsFromManyThreadsAtOnceEachGetTheirOwnServersKey) {
  ASSERT_TRUE(store_api_key("https://t1.example", "key-t1").ok());
  ASSERT_TRUE(store_api_key("https://t2.example", "key-t2").ok());
  struct Expected {
    const char* server;
    std::optional<std::string> key;
  };
  const std::vector<Expected> expected = {{"https://t1.example", "key-t1"},
                                          {"https://t2.example", "key-t2"},
                                          {"https://t3.example", std::nullopt}};
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const Expected& want = expected[static_cast<std::size_t>(t + round) % expected.size()];
        if (read_api_key(want.server) != want.key) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  // Meanwhile another thread writes and removes a fourth server's key.
  std::thread writer([] {
    for (int round = 0; round < 10; ++round) {
      (void)store_api_key("https://t4.example", "key-t4");
      delete_api_key("https://t4.example");
    }
  });
  for (auto& reader : readers) reader.join();
  writer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << t;
  EXPECT_EQ(read_api_key("https://t4.example"), std::nullopt);
  delete_api_key("https://t1.example");
  delete_api_key("https://t2.example");
}

TEST_F(Keyring, StoredKeyReadsBackUnderEverySpellingOfTheSameTarget) {
  ASSERT_TRUE(store_api_key("https://one.example", "key-1").ok());
  EXPECT_EQ(read_api_key("https://one.example"), "key-1");
  EXPECT_EQ(read_api_key("https://one.example/"), "key-1");
  EXPECT_EQ(read_api_key("https://one.example///"), "key-1");
  EXPECT_EQ(read_api_key("https://one.example/api"), std::nullopt);
  EXPECT_EQ(read_api_key(" https://one.example"), std::nullopt);
  delete_api_key("https://one.example");
}

TEST_F(Keyring, ItemCarriesTheSchemaAndAttributesOtherToolsLookFor) {
  ASSERT_TRUE(store_api_key("https://tools.example/", "tool-key").ok());
  EXPECT_EQ(run("secret-tool lookup target 'Corvane:https://tools.example' user api-key"),
            "tool-key");
  EXPECT_NE(run("secret-tool search --all target 'Corvane:https://tools.example' 2>&1")
                .find("io.corvane.desktop.ApiKey"),
            std::string::npos);
  delete_api_key("https://tools.example");
}

TEST_F(Keyring, StoreReplacesAndDeleteRemovesOnlyItsServer) {
  ASSERT_TRUE(store_api_key("https://a.example", "old").ok());
  ASSERT_TRUE(store_api_key("https://a.example/", "new").ok());
  ASSERT_TRUE(store_api_key("https://b.example", "other").ok());
  EXPECT_EQ(read_api_key("https://a.example"), "new");
  EXPECT_EQ(run("secret-tool search --all target 'Corvane:https://a.example' 2>&1 | grep -c "
                "'^secret = '"),
            "1\n");

  delete_api_key("https://a.example//");
  EXPECT_EQ(read_api_key("https://a.example"), std::nullopt);
  EXPECT_EQ(read_api_key("https://b.example"), "other");
  delete_api_key("https://a.example");  // nothing left to delete: silently nothing
  delete_api_key("https://b.example");
  EXPECT_EQ(read_api_key("https://b.example"), std::nullopt);
}

TEST_F(Keyring, EmptyAndUnicodeKeysArePresentAsStored) {
  ASSERT_TRUE(store_api_key("", "").ok());
  EXPECT_EQ(read_api_key(""), "");  // an empty key counts as present
  delete_api_key("");
  EXPECT_EQ(read_api_key(""), std::nullopt);

  ASSERT_TRUE(store_api_key("https://u.example", "schlüssel-✓").ok());
  EXPECT_EQ(read_api_key("https://u.example"), "schlüssel-✓");
  delete_api_key("https://u.example");
}

TEST_F(Keyring, ASecretThatIsNotUtf8ReadsAsNoKey) {
  static const SecretSchema schema = {
      "io.corvane.desktop.ApiKey",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  SecretValue* value = secret_value_new("\xff\xfe", 2, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(
      &schema, SECRET_COLLECTION_DEFAULT, "bad", value, nullptr, &error, "target",
      "Corvane:https://bad.example", "user", "api-key", nullptr));
  secret_value_unref(value);
  EXPECT_EQ(read_api_key("https://bad.example"), std::nullopt);
  delete_api_key("https://bad.example");
}

// Nothing of the key is remembered between reads: what another program does to
// the item shows at the very next read.
TEST_F(Keyring, ChangesMadeByAnotherProgramShowAtTheNextRead) {
  const std::string attributes =
      "xdg:schema io.corvane.desktop.ApiKey target 'Corvane:https://ext.example' user api-key";
  ASSERT_TRUE(store_api_key("https://ext.example", "ours").ok());
  ASSERT_EQ(read_api_key("https://ext.example"), "ours");

  ASSERT_EQ(system(("printf theirs | secret-tool store --label=outside " + attributes).c_str()), 0);
  EXPECT_EQ(read_api_key("https://ext.example"), "theirs");

  ASSERT_EQ(system(("secret-tool clear " + attributes).c_str()), 0);
  EXPECT_EQ(read_api_key("https://ext.example"), std::nullopt);

  ASSERT_EQ(system(("printf again | secret-tool store --label=outside " + attributes).c_str()), 0);
  EXPECT_EQ(read_api_key("https://ext.example"), "again");
  delete_api_key("https://ext.example");
  EXPECT_EQ(run("secret-tool lookup " + attributes), "");
}

// The connection to the keyring outlives a call; a new daemon in its place
// must be reached without a failed call in between.
TEST_F(Keyring, AKeyringDaemonRestartedBetweenCallsIsReachedAgain) {
  ASSERT_TRUE(store_api_key("https://restart.example", "kept-on-disk").ok());
  ASSERT_EQ(read_api_key("https://restart.example"), "kept-on-disk");

  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_TRUE(wait_for_secrets_owner(false));
  // The same start, keyring password and all, as the wrapper's.
  const auto env = corvane::testing::source_dir() / "tests/wrappers/session_env.sh";
  ASSERT_EQ(system(("bash -c 'source \"$0\" && start_keyring' '" + env.string() + "'").c_str()), 0);
  ASSERT_TRUE(wait_for_secrets_owner(true));
  ASSERT_NE(keyring_daemon_pid(), daemon);

  EXPECT_EQ(read_api_key("https://restart.example"), "kept-on-disk");
  EXPECT_TRUE(store_api_key("https://restart.example", "after").ok());
  EXPECT_EQ(read_api_key("https://restart.example"), "after");
  delete_api_key("https://restart.example");
  EXPECT_EQ(read_api_key("https://restart.example"), std::nullopt);
}

TEST_F(Keyring, AKeyringThatNeverAnswersCannotHangTheCaller) {
  const pid_t daemon = keyring_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const auto start = Clock::now();
  EXPECT_EQ(read_api_key("https://stalled.example"), std::nullopt);
  const auto read_took = Clock::now() - start;
  const Status stored = store_api_key("https://stalled.example", "k");
  const auto store_took = Clock::now() - start - read_took;
  kill(daemon, SIGCONT);
  EXPECT_LT(read_took, std::chrono::seconds(20));
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(),
            "can't save the key in the keyring: the keyring did not answer within 30 s");
  EXPECT_LT(store_took, std::chrono::seconds(60));
}

// The keyring's thread, refused by the system once, is started by a later
// call instead of leaving the keyring unusable until the program restarts.
TEST_F(Keyring, AThreadTheSystemRefusedIsTriedAgainByTheNextCall) {
  testing::expect_child_passes("KeyringRefusedThreadChild.*");
}

// The child side of Keyring.AThreadTheSystemRefusedIsTriedAgainByTheNextCall.
TEST(KeyringRefusedThreadChild, StoresOnceThereIsRoom) {
  if (!testing::is_thread_limited_child()) GTEST_SKIP() << "runs only as a child";
  const std::string server = "https://refused-thread.example";
  ASSERT_TRUE(testing::leave_no_room_for_threads(4 << 20));
  const Status refused = store_api_key(server, "first");
  ASSERT_FALSE(refused.ok());
  const std::string why = "can't save the key in the keyring: can't start the keyring thread: ";
  EXPECT_TRUE(refused.error().starts_with(why)) << refused.error();
  EXPECT_GT(refused.error().size(), why.size()) << "the system's reason";

  ASSERT_TRUE(testing::room_for_threads_again());
  const Status stored = store_api_key(server, "second");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(read_api_key(server), "second");
  delete_api_key(server);
}

// Last of the keyring tests: the login keyring stays locked afterwards.
TEST_F(Keyring, ALockedKeyringReadsAsNoKeyAndStoringEndsInTime) {
  ASSERT_TRUE(store_api_key("https://locked.example", "hidden").ok());
  ASSERT_EQ(system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                   "/org/freedesktop/secrets "
                   "org.freedesktop.Secret.Service.Lock "
                   "array:objpath:/org/freedesktop/secrets/collection/login "
                   ">/dev/null"),
            0);
  const auto start = Clock::now();
  EXPECT_EQ(read_api_key("https://locked.example"), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // answered at once, no prompt
  // Storing asks to unlock; with no one to answer the prompt it must fail
  // within its time limit rather than wait.
  const Status stored = store_api_key("https://locked.example", "again");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().starts_with("can't save the key in the keyring: ")) << stored.error();
}

// The wrapper runs this once more in a process whose session bus address
// leads nowhere (the bus connection is made once per process).
TEST(KeyringWithoutService, ReadsNothingAndStoreSaysWhy) {
  if (std::getenv("CORVANE_TEST_NO_BUS") == nullptr)
    GTEST_SKIP() << "needs a process without a session bus";
  EXPECT_EQ(read_api_key("https://x.example"), std::nullopt);
  delete_api_key("https://x.example");
  const Status stored = store_api_key("https://x.example", "k");
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(stored.error().starts_with("can't save the key in the keyring: ")) << stored.error();
  EXPECT_GT(stored.error().size(), std::string("can't save the key in the keyring: ").size());
}

}  // namespace
}  // namespace corvane
