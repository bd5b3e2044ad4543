// The account commands, invoked as the page does, against the development
// pool (its answers scripted per request) and a real keyring.
#include "app/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "foundation/json_text.hpp"
#include "foundation/white_space.hpp"
#include "platform/credentials.hpp"
#include "support/pool_suite.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::CommandHarness;

TEST(ServerAddress, IsTrimmedAndMustBeHttps) {
  struct Case {
    std::string given;
    std::string normalised;  // empty: refused
  };
  // In UTF-8, \xC2\xA0 is the no-break space U+00A0 and \xE3\x80\x80 the ideographic space U+3000,
  // so trimming has to go beyond ASCII.
  const std::vector<Case> cases = {
      {"https://pool.example", "https://pool.example"},
      {"  https://pool.example//  ", "https://pool.example"},
      {"\t\nhttps://pool.example/api/\r\n", "https://pool.example/api"},
      {"\xC2\xA0https://pool.example/\xE3\x80\x80", "https://pool.example"},
      {"https:// pool.example", "https:// pool.example"},
      {"http://pool.example", ""},
      {"HTTPS://pool.example", ""},
      {"Https://pool.example", ""},
      {"https://", ""},
      {"https:", ""},
      {"", ""},
      {"   ", ""},
      {"ftp://pool.example", ""},
      {"pool.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto normalised = normalize_server(c.given);
    if (c.normalised.empty()) {
      ASSERT_FALSE(normalised.ok()) << *normalised;
      EXPECT_EQ(normalised.error(), "The server address must start with https://");
    } else {
      ASSERT_TRUE(normalised.ok()) << normalised.error();
      EXPECT_EQ(*normalised, c.normalised);
    }
  }
}

// The trimmed characters include U+2003 (\xE2\x80\x83) and U+2028 (\xE2\x80\xA8). The first
// literal is split before "Ann" because A is a hex digit and would otherwise be read as part of
// the \x83 escape.
TEST(WhiteSpace, TrimsAsciiAndUnicodeSpacesAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t ann@example.com \n"), "ann@example.com");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83" "Ann Lee" "\xC2\xA0\xE2\x80\xA8"), "Ann Lee");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width: no white space
  EXPECT_EQ(trim_white_space(" \xC2\xA0 "), "");
}

// The pool server is shared by the suite and reset before each test, while page belongs to the
// fixture object, which GoogleTest makes anew for every test.
class AccountsTest : public testing::PoolSuite {
 protected:
  // The pool's reset doesn't reach the keyring, and the pool keeps its address for the whole
  // suite, so a key left here could make a later test start out logged in. The /second address
  // belongs to the test with two servers.
  void TearDown() override {
    delete_api_key(pool().url());
    delete_api_key(pool().url() + "/second");
  }

  // The pool's next answer to a request.
  void pool_answers(const std::string& method, const std::string& path, int status, const json& body) {
    // The anchors tie the pattern to the whole path; without ^, /api/auth/token would also fit
    // /second/api/auth/token.
    pool().fault({{"method", method},
                  {"path", "^" + path + "$"},
                  {"status", status},
                  {"body", body},
                  {"headers", {{"Content-Type", "application/json"}}}});
  }

  json login_args(const std::string& server, const std::string& password = "pw") {
    return {{"server", server}, {"email", "ann@example.com"}, {"password", password}};
  }

  // Looks at the disk, so a test can tell that a command saved nothing, whatever the settings in
  // memory say.
  bool settings_file_exists() { return std::filesystem::exists(page.home.path() / "settings.json"); }

  CommandHarness page;
};
// The page's own road against the pool's account routes: sign up, a log-in
// before the e-mail is confirmed, the log-in, the balance, the options, the
// log-out, with the state after each.
TEST_F(AccountsTest, SignupLoginAccountOptionsLogout) {
  // The padding shows what is trimmed: the address, the e-mail and the name arrive clean in the
  // body below, while the password keeps its spaces because they are part of it.
  EXPECT_EQ(page.answer("signup", {{"server", "  " + pool().url() + "// "},
                                   {"email", " ann@example.com\t"},
                                   {"name", " Ann "},
                                   {"password", " secret pw "}}),
            json());
  auto signups = pool().requests_to("POST", "/api/auth/signup");
  ASSERT_EQ(signups.size(), 1u);
  // The body is compared as text, so the order of the keys counts as well.
  EXPECT_EQ(signups[0]["body"], R"({"email":"ann@example.com","name":"Ann","password":" secret pw "})");
  EXPECT_EQ(page.state()["logged_in"], false);
  EXPECT_FALSE(read_api_key(pool().url()).has_value());
  EXPECT_FALSE(settings_file_exists());

  // The same arguments serve both log-ins, so the confirmation in between is the only reason for
  // the different outcome.
  const json login = {{"server", pool().url() + "/"}, {"email", " ann@example.com "}, {"password", " secret pw "}};
  EXPECT_EQ(page.rejection("login", login), "Please confirm your email first: we sent you a link. (HTTP 403)");
  EXPECT_EQ(page.state()["logged_in"], false);
  EXPECT_FALSE(read_api_key(pool().url()).has_value());
  EXPECT_FALSE(settings_file_exists());

  ASSERT_EQ(pool().call("confirm", {{"email", "ann@example.com"}}), true);
  EXPECT_EQ(page.answer("login", login), json());
  auto tokens = pool().requests_to("POST", "/api/auth/token");
  // The refused attempt was recorded too, which makes the successful one number 1.
  ASSERT_EQ(tokens.size(), 2u);
  // The name sent here is the computer's, not the account's. Building the text with dump escapes
  // whatever characters that name holds.
  EXPECT_EQ(tokens[1]["body"], json({{"email", "ann@example.com"},
                                     {"name", computer_name()},
                                     {"password", " secret pw "}})
                                   .dump());
  EXPECT_EQ(tokens[1]["headers"]["x-api-key"], "");
  // The pool's own record gives the expected key, so the keyring must hold exactly what was
  // issued.
  const json keys = pool().call("accounts")["ann@example.com"]["keys"];
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = keys[0]["key"];
  EXPECT_EQ(read_api_key(pool().url()), std::optional<std::string>(key));
  json state = page.state();
  EXPECT_EQ(state["logged_in"], true);
  EXPECT_EQ(state["server"], pool().url());
  EXPECT_EQ(state["email"], "ann@example.com");
  EXPECT_EQ(state["name"], "Ann");
  // Loaded afresh to show that the log-in was saved and not just kept in memory.
  const Settings saved = load_settings();
  EXPECT_EQ(saved.server, pool().url());
  EXPECT_EQ(saved.email, "ann@example.com");
  EXPECT_EQ(saved.name, "Ann");
  EXPECT_FALSE(saved.working);

  EXPECT_EQ(page.answer("account"),
            json({{"balance", 0.0}, {"confirmed", true}, {"email", "ann@example.com"}, {"name", "Ann"}}));
  auto me = pool().requests_to("GET", "/api/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0]["headers"]["x-api-key"], key);

  // The command takes its arguments in camel case, while the state below reports the same options
  // in snake case.
  EXPECT_EQ(page.answer("save_options",
                        {{"useGpu", false}, {"idleOnly", true}, {"idleMinutes", 15}, {"notify", false}}),
            json());
  state = page.state();
  EXPECT_EQ(state["logged_in"], true);
  EXPECT_EQ(state["use_gpu"], false);
  EXPECT_EQ(state["idle_only"], true);
  EXPECT_EQ(state["idle_minutes"], 15);
  EXPECT_EQ(state["notify"], false);

  // Logging out drops the key and the e-mail but keeps the server and the options, so idle_minutes
  // is still 15 afterwards.
  EXPECT_EQ(page.answer("logout"), json());
  state = page.state();
  EXPECT_EQ(state["logged_in"], false);
  EXPECT_EQ(state["email"], "");
  EXPECT_EQ(state["server"], pool().url());
  EXPECT_EQ(state["idle_minutes"], 15);
  EXPECT_FALSE(read_api_key(pool().url()).has_value());
  EXPECT_EQ(page.rejection("account"), "not logged in");
  // Still the one request from before the log-out: without a key the command is refused before
  // anything is sent.
  EXPECT_EQ(pool().requests_to("GET", "/api/me").size(), 1u);
}

// The account record as the pool sends it, numbers and all.
TEST_F(AccountsTest, AccountAnswerIsPassedOnUnchanged) {
  {
    // Sets up the logged-in state without a log-in: the server goes into the live settings under
    // their mutex and a key into the keyring under the same address. The block releases the lock
    // before the command runs.
    std::lock_guard lock(page.app.shared->settings_mutex);
    page.app.shared->settings.server = pool().url();
  }
  ASSERT_TRUE(store_api_key(pool().url(), "key-ann").ok());
  // The jobs list is not in the pool's usual answer above, so its arrival shows that the command
  // doesn't pick out known fields.
  pool_answers("GET", "/api/me", 200, {{"balance", 12.5}, {"email", "ann@example.com"}, {"jobs", {1, 2}}});
  EXPECT_EQ(page.answer("account"), json({{"balance", 12.5}, {"email", "ann@example.com"}, {"jobs", {1, 2}}}));
  EXPECT_EQ(pool().requests_to("GET", "/api/me")[0]["headers"]["x-api-key"], "key-ann");
}

// Every failed log-in leaves the keyring and the settings as they were.
TEST_F(AccountsTest, FailedLoginStoresNothing) {
  // An empty server means the pool's own address, which is known only at run time.
  struct Case {
    const char* name;
    int status;  // 0: no answer scripted
    json body;
    std::string server;
    std::string rejection;
    bool request_sent;
  };
  // The three rows with status 200 show that success alone is not enough: the answer must be an
  // object whose api_key is a string.
  const std::vector<Case> cases = {
      {"plain http", 0, nullptr, "http://127.0.0.1:1", "The server address must start with https://", false},
      {"wrong password", 401, {{"detail", "Wrong e-mail or password"}}, "", "Wrong e-mail or password (HTTP 401)",
       true},
      {"answer without key", 200, {{"name", "Ann"}}, "", "the server sent no key", true},
      {"key that is no string", 200, {{"api_key", 42}}, "", "the server sent no key", true},
      {"answer that is no object", 200, json::array({"key"}), "", "the server sent no key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each row clears the requests and faults of the one
    // before; otherwise the count below would add up.
    pool().reset();
    if (c.status != 0) pool_answers("POST", "/api/auth/token", c.status, c.body);
    EXPECT_EQ(page.rejection("login", login_args(c.server.empty() ? pool().url() : c.server)), c.rejection);
    EXPECT_EQ(pool().requests_to("POST", "/api/auth/token").size(), c.request_sent ? 1u : 0u);
    EXPECT_FALSE(read_api_key(pool().url()).has_value());
    EXPECT_FALSE(settings_file_exists());
    EXPECT_EQ(page.state()["logged_in"], false);
    // The file check above covers the disk, this one the settings in memory.
    EXPECT_EQ(page.live_settings().email, "");
  }
  const std::string unreachable = page.rejection("login", login_args("https://127.0.0.1:1"));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(unreachable.rfind("can't reach the server: ", 0), 0u) << unreachable;
  EXPECT_FALSE(settings_file_exists());
}

TEST_F(AccountsTest, LoginWithoutNameAndASecondServerKeepsTheFirstKey) {
  // The answer has no name, which a log-in accepts: the name just stays empty.
  pool_answers("POST", "/api/auth/token", 200, {{"api_key", "key-first"}});
  EXPECT_EQ(page.answer("login", login_args(pool().url())), json());
  EXPECT_EQ(page.live_settings().name, "");
  EXPECT_EQ(page.state()["name"], "");

  // A path on the same pool acts as a second server, because keys are stored by full address, path
  // included.
  const std::string second = pool().url() + "/second";
  pool_answers("POST", "/second/api/auth/token", 200, {{"api_key", "key-second"}, {"name", "Ann B"}});
  EXPECT_EQ(page.answer("login", login_args(second + "/")), json());
  EXPECT_EQ(read_api_key(pool().url()), std::optional<std::string>("key-first"));
  EXPECT_EQ(read_api_key(second), std::optional<std::string>("key-second"));
  // The settings hold one server, the latest, while the keyring keeps a key for each.
  EXPECT_EQ(load_settings().server, second);
  EXPECT_EQ(page.state()["name"], "Ann B");
}

TEST_F(AccountsTest, SignupFailuresAreThePoolsText) {
  pool_answers("POST", "/api/auth/signup", 400, {{"detail", "That e-mail is taken"}});
  EXPECT_EQ(page.rejection("signup", {{"server", pool().url()},
                                      {"email", "ann@example.com"},
                                      {"name", "Ann"},
                                      {"password", "pw"}}),
            "That e-mail is taken (HTTP 400)");
  EXPECT_EQ(page.rejection("signup", {{"server", "HTTPS://x.example"},
                                      {"email", "ann@example.com"},
                                      {"name", "Ann"},
                                      {"password", "pw"}}),
            "The server address must start with https://");
  // Only the first sign-up got through; the address in capitals was refused before any request.
  EXPECT_EQ(pool().requests_to("POST", "/api/auth/signup").size(), 1u);
}

TEST_F(AccountsTest, AccountFailureIsThePoolsText) {
  {
    std::lock_guard lock(page.app.shared->settings_mutex);
    page.app.shared->settings.server = pool().url();
  }
  ASSERT_TRUE(store_api_key(pool().url(), "key-ann").ok());
  // This body is plain text, not an object with a detail, and is shown as it stands with the
  // status added.
  pool().fault({{"method", "GET"}, {"path", "^/api/me$"}, {"status", 500}, {"body", "database down"}});
  EXPECT_EQ(page.rejection("account"), "database down (HTTP 500)");
}

class ChooseBlenderTest : public AccountsTest {
 protected:
  // Writes a shell script that prints the given line whatever its arguments are. The output sits
  // in single quotes, so it must not contain one, and the chmod is needed because a newly written
  // file isn't executable.
  std::filesystem::path program(const std::string& name, const std::string& output) {
    const auto path = page.home.path() / name;
    testing::write_file(path, "#!/bin/sh\necho '" + output + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(ChooseBlenderTest, KeepsOnlyAProgramThatIsBlender) {
  // No choice stands for a cancelled dialog, which answers null like a success, so only the
  // settings show that nothing changed.
  page.dialogs->choice = std::nullopt;
  EXPECT_EQ(page.answer("choose_blender"), json());
  EXPECT_EQ(page.live_settings().blender, "");
  EXPECT_FALSE(settings_file_exists());
  EXPECT_EQ(page.dialogs->titles, std::vector<std::string>{"Choose the Blender program"});
  EXPECT_EQ(page.dialogs->filter_counts, std::vector<std::size_t>{0});

  // The space in the name checks that the path is run and saved whole.
  const auto blender = program("my blender", "Blender 3.4.1");
  page.dialogs->choice = blender;
  EXPECT_EQ(page.answer("choose_blender"), json());
  EXPECT_EQ(load_settings().blender, blender.string());
  json state = page.state();
  EXPECT_EQ(state["blender_chosen"], true);
  EXPECT_EQ(state["blender_path"], blender.string());

  // This program runs but prints no Blender version, so it is rejected and the earlier choice
  // stays.
  page.dialogs->choice = program("not-blender", "hello");
  const std::string refused = page.rejection("choose_blender");
  EXPECT_NE(refused.find("doesn't look like Blender"), std::string::npos) << refused;
  EXPECT_EQ(load_settings().blender, blender.string());

  // A choice that is not a full local path changes nothing.
  page.dialogs->choice = std::filesystem::path("relative/blender");
  EXPECT_EQ(page.answer("choose_blender"), json());
  EXPECT_EQ(page.live_settings().blender, blender.string());
}

TEST_F(ChooseBlenderTest, APathThatIsNotUtf8CountsAsCancelledAndTheUserStaysLoggedIn) {
  pool_answers("POST", "/api/auth/token", 200, {{"api_key", "key-ann"}});
  // Logging in first puts real data in settings.json, so a damaged file would show below as a lost
  // e-mail.
  ASSERT_EQ(page.answer("login", login_args(pool().url())), json());
  // A real Blender under a folder whose name is Latin-1, as Linux allows.
  const auto blender = program("blender-\xe9t\xe9", "Blender 3.4.1");
  // Checks the test's own premise: the byte \xe9 is a letter in Latin-1, but followed by a plain t
  // it is not valid UTF-8.
  ASSERT_FALSE(json_text::is_valid_utf8(blender.string()));
  page.dialogs->choice = blender;
  EXPECT_EQ(page.answer("choose_blender"), json());
  EXPECT_EQ(page.live_settings().blender, "");
  EXPECT_EQ(load_settings().email, "ann@example.com") << "settings.json must stay readable";
  EXPECT_TRUE(page.state()["logged_in"].get<bool>());
}

}  // namespace
}  // namespace corvane
