// The sandbox for real: bubblewrap, and Debian's Blender inside it.
#include "blender/sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "foundation/settings.hpp"
#include "shared/shared.hpp"
#include "support/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using Pair = std::pair<std::string, std::string>;

// True while a `sleep {seconds}` runs anywhere (the bwrap process that carries
// the same text in its own arguments does not count).
bool sleeping(const std::string& seconds) {
  // The kernel ends each argument in cmdline with a NUL, so the whole text must be "sleep", NUL,
  // the number, NUL. The NULs are added as single characters because a string literal would be cut
  // at the first one. Comparing for equality leaves out shells that merely mention the command.
  const std::string marker = std::string("sleep") + '\0' + seconds + '\0';
  std::error_code error;
  // Processes come and go during the walk. The error_code forms end the loop instead of throwing,
  // and a cmdline that can no longer be opened reads as empty and does not match.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::ifstream file(it->path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (line == marker) return true;
  }
  return false;
}

// Waits (bounded) until `condition` holds; false when it never did.
template <typename Condition>
bool eventually(Condition condition) {
  // The steady clock is not moved by changes to the system time. The condition is tested before
  // the deadline, so it gets at least one try.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gives each test a data folder of its own, a container and a prepared sandbox with one grant
// already made. Tests that count grants must include that one.
class SandboxTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use `container` and
  // `sandbox` without checking them again.
  void SetUp() override {
    auto made = ensure_app_container();
    ASSERT_TRUE(made) << made.error();
    container = *made;
    auto prepared = prepare_sandbox();
    ASSERT_TRUE(prepared) << prepared.error();
    sandbox = *prepared;
    // What every run needs: its own folders, the working folder among them.
    ASSERT_TRUE(grant(sandbox_dir(), kAccessAll));
  }

  // A successful grant shows in two places: the `granted` list in the shared settings, which is
  // also saved, and `container.grants`, which belongs to the coming run.
  Status grant(const fs::path& folder, std::uint32_t mask) {
    return grant_folder_access(*shared, container, folder, mask);
  }

  // Runs a program in the sandbox to its end; its log.
  std::string run(const fs::path& exe, const std::vector<std::string>& arguments,
                  std::optional<EnvironmentList> environment = std::nullopt) {
    // Each run in a test uses this same name, and the results are compared as whole texts, so a
    // run's log must not still hold the output of the run before.
    const fs::path log = sandbox.temp / "run.log";
    auto process = start_sandboxed_blender(container, exe, arguments, sandbox.temp,
                                           environment.value_or(sandbox.env), log);
    // ASSERT macros need a function that returns void, so this one uses EXPECT and returns an
    // empty log when the start failed.
    EXPECT_TRUE(process) << process.error();
    if (!process) return {};
    // Just the end of the run is checked, not its exit code; callers judge by the log, which is
    // read after the end so that it is complete.
    EXPECT_TRUE(wait_for_exit(*process, 120000).has_value());
    return read_file(log);
  }

  std::string shell(const std::string& script) { return run("/bin/sh", {"-c", script}); }

  // Members are built in this order and destroyed in reverse: the folder exists before the
  // variable points to it, and the variable is put back before the folder object goes away.
  TempDir data;
  ScopedEnv data_env{"CORVANE_DESKTOP_HOME", data.path().c_str()};
  std::shared_ptr<Shared> shared = new_shared(default_settings());
  AppContainer container;
  Sandbox sandbox;
};

// Uses plain TEST because the fixture's SetUp would already fail with a bwrap like this.
TEST(SandboxUnavailable, EveryCallerGetsTheReason) {
  // A bwrap that cannot make namespaces, as on a machine that forbids them.
  TempDir bin;
  write_file(bin.path() / "bwrap",
             "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  fs::permissions(bin.path() / "bwrap", fs::perms::owner_all);
  // PATH holds nothing but this folder, so the fake bwrap is the one found. The script still runs,
  // since it names /bin/sh by its full path and echo is built into the shell.
  ScopedEnv path("PATH", bin.path().c_str());
  auto container = ensure_app_container();
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error(), "sandbox: bwrap: setting up uid map: Permission denied");
}

TEST_F(SandboxTest, PreparesItsFoldersAndOnlyTheListedEnvironment) {
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv tz("TZ", "Europe/Berlin");
  ScopedEnv secret("CORVANE_SECRET", "do not pass");
  // SetUp has prepared the sandbox once already, so this second call also shows that existing
  // folders are accepted. It has to come after the variables are set, because the environment list
  // is built from them.
  auto prepared = prepare_sandbox();
  ASSERT_TRUE(prepared) << prepared.error();
  const fs::path box = data.path() / "sandbox";
  const fs::path temp = box / "home/Local/Packages/Corvane.Worker/AC/Temp";
  EXPECT_EQ(prepared->scripts, data.path() / "scripts");
  EXPECT_EQ(prepared->work, box / "work");
  EXPECT_EQ(prepared->temp, temp);
  for (const fs::path& folder :
       {data.path() / "scripts", data.path() / "cache", box / "work", temp, box / "home/Roaming",
        box / "gpucache/optix", box / "gpucache/cuda"})
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  // ElementsAre checks number and order as well as content, so one extra variable fails the test.
  // LC_ALL and CORVANE_SECRET must both be missing, and PATH is a fixed value rather than the one
  // of the test process.
  EXPECT_THAT(prepared->env,
              ElementsAre(Pair{"LANG", "C.UTF-8"}, Pair{"TZ", "Europe/Berlin"},
                          Pair{"PATH", "/usr/bin:/bin"}, Pair{"TEMP", temp.string()},
                          Pair{"TMP", temp.string()}, Pair{"TMPDIR", temp.string()},
                          Pair{"HOME", (box / "home").string()},
                          Pair{"XDG_CONFIG_HOME", (box / "home/Roaming").string()},
                          Pair{"XDG_CACHE_HOME", (box / "home/Local").string()},
                          Pair{"OPTIX_CACHE_PATH", (box / "gpucache/optix").string()},
                          Pair{"CUDA_CACHE_PATH", (box / "gpucache/cuda").string()}));
}

TEST_F(SandboxTest, EmptiesTheWorkFolderButKeepsStrayFiles) {
  // The chunk folder holds a folder with a file in it, so removing it has to be recursive. The
  // stray file lies directly in the work folder and is left alone.
  fs::create_directories(sandbox.work / "chunk-1" / "out");
  write_file(sandbox.work / "chunk-1" / "out" / "frame_00001.png", "png");
  write_file(sandbox.work / "stray.txt", "kept");
  ASSERT_TRUE(prepare_sandbox());
  EXPECT_FALSE(fs::exists(sandbox.work / "chunk-1"));
  EXPECT_EQ(read_file(sandbox.work / "stray.txt"), "kept");
}

TEST_F(SandboxTest, AFolderThatCannotBeMadeStopsThePreparation) {
  TempDir other;
  // A plain file stands where the data folder should be, so no folder can be created below it. The
  // expected message names `scripts`, the folder at which the preparation stops.
  write_file(other.path() / "data", "a file where the data folder should be");
  ScopedEnv home("CORVANE_DESKTOP_HOME", (other.path() / "data").c_str());
  auto prepared = prepare_sandbox();
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error(),
              StartsWith("can't create " + (other.path() / "data" / "scripts").string() + ": "));
}

TEST_F(SandboxTest, GrantsAreRecordedOnceButBoundOnEveryRun) {
  ASSERT_TRUE(grant(sandbox.scripts, kAccessReadExecute));
  ASSERT_TRUE(grant(sandbox_dir(), kAccessAll));
  ASSERT_TRUE(
      grant(sandbox_dir().string() + "/", kAccessAll));  // spelled differently: a key of its own
  // An entry is the folder, a bar and the mask as a decimal number, in the order of the first
  // grant. SetUp's grant comes first, and repeating it above adds no second entry. The path with
  // the trailing slash is compared as text and therefore counts as new.
  const std::vector<std::string> expected{sandbox_dir().string() + "|268435456",
                                          sandbox.scripts.string() + "|2684354560",
                                          sandbox_dir().string() + "/|268435456"};
  EXPECT_EQ(settings_snapshot(*shared).granted, expected);
  EXPECT_EQ(load_settings().granted, expected);
  // Three entries but four grants: one from SetUp and three from this test, the repeated one
  // included.
  EXPECT_EQ(container.grants.size(), 4u);

  // A folder that does not exist fails the grant, and neither the saved list nor the container's
  // grants may change by it.
  auto failed = grant(data.path() / "missing", kAccessReadExecute);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Can't prepare the sandbox: can't read permissions of " +
                                         (data.path() / "missing").string()));
  EXPECT_EQ(load_settings().granted, expected);
  EXPECT_EQ(container.grants.size(), 4u);
}

TEST_F(SandboxTest, AGrantInTheMemoIsStillBoundForTheRun) {
  Settings settings = default_settings();
  settings.granted = {grant_key(sandbox_dir(), kAccessAll)};
  // Replaces the settings that SetUp's grant went into. The list now holds the key beforehand
  // while the container has no grants, as at the start of a new program with saved settings.
  shared = new_shared(settings);
  container.grants.clear();
  ASSERT_TRUE(grant(sandbox_dir(), kAccessAll));
  EXPECT_EQ(settings_snapshot(*shared).granted, settings.granted);
  // "wrote" is printed just when the redirection succeeded. Reading the file from outside
  // afterwards shows that the write reached the real folder and not a private copy.
  EXPECT_EQ(shell("echo hello > " + (sandbox.work / "out.txt").string() + " && echo wrote"),
            "wrote\n");
  EXPECT_EQ(read_file(sandbox.work / "out.txt"), "hello\n");
}

TEST_F(SandboxTest, ReadOnlyGrantsCannotBeWritten) {
  ASSERT_TRUE(grant(sandbox.scripts, kAccessReadExecute));
  write_file(sandbox.scripts / "script.py", "print()");
  // The script has no newline at its end, so the extra echo adds one. A failed redirection is
  // reported by the shell itself, which is why the braces are needed to send that message to
  // /dev/null; otherwise it would stand in the log before "refused".
  const std::string log =
      shell("cat " + (sandbox.scripts / "script.py").string() + "; echo; { echo x > " +
            (sandbox.scripts / "evil.py").string() + "; } 2>/dev/null || echo refused");
  EXPECT_EQ(log, "print()\nrefused\n");
  EXPECT_FALSE(fs::exists(sandbox.scripts / "evil.py"));
}

TEST_F(SandboxTest, TheRunGetsItsFolderItsEnvironmentNoInputAndLowerPriority) {
  const EnvironmentList environment{{"ONLY", "this"}, {"AND", "that one"}};
  const std::string env = run("/usr/bin/env", {}, environment);
  // bwrap itself adds PWD, the working folder.
  EXPECT_EQ(env, "ONLY=this\nAND=that one\nPWD=" + sandbox.temp.string() + "\n");
  // Field 19 of /proc/self/stat is the nice value, so the nineteenth read leaves it in `field`.
  // Splitting at spaces works as long as the program's name, field 2, contains none.
  const int own_nice = [] {
    std::ifstream stat("/proc/self/stat");
    std::string field;
    for (int i = 0; i < 19; ++i) stat >> field;
    return std::stoi(field);
  }();
  // cat returns at once and prints nothing because the input is empty; with an open terminal it
  // would wait. nice without arguments prints its own level, here 10 above the test's. Levels stop
  // at 19, so the sum holds when the test itself runs at 9 or lower.
  EXPECT_EQ(shell("pwd; cat; echo end; nice"),
            sandbox.temp.string() + "\nend\n" + std::to_string(own_nice + 10) + "\n");
}

TEST_F(SandboxTest, ALogThatCannotBeCreatedStartsNothing) {
  // The parent folder is missing, so the log cannot be opened and the start must report that
  // instead of a process.
  const fs::path log = data.path() / "no-such-folder" / "run.log";
  auto process = start_sandboxed_blender(container, "/bin/sh", {"-c", "touch /tmp/never"},
                                         sandbox.temp, sandbox.env, log);
  ASSERT_FALSE(process);
  EXPECT_THAT(process.error(), StartsWith("can't create " + log.string() + ": "));
}

TEST_F(SandboxTest, AnEarlyEndStillReportsItsExitCode) {
  const fs::path log = sandbox.temp / "quick.log";
  auto process = start_sandboxed_blender(container, "/bin/sh", {"-c", "exit 3"}, sandbox.temp,
                                         sandbox.env, log);
  ASSERT_TRUE(process) << process.error();
  // Ended and not yet collected before the first wait.
  ASSERT_TRUE(eventually([&] {
    // The third field is the state, and Z marks a process that has ended but whose exit code has
    // not been collected.
    std::ifstream stat("/proc/" + std::to_string(process->pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  }));
  // A process can be collected from the kernel just once, so the second wait can succeed only if
  // the exit code was kept from the first.
  EXPECT_EQ(wait_for_exit(*process, 10000), 3u);
  EXPECT_EQ(wait_for_exit(*process, 10000), 3u);
}

TEST_F(SandboxTest, TerminateAndCloseEndEverythingInTheRun) {
  // One sleep runs in the background and one in front of the shell, so ending the shell alone
  // would not pass. The unusual durations serve as names that sleeping() can look for.
  const fs::path log = sandbox.temp / "long.log";
  auto process =
      start_sandboxed_blender(container, "/bin/sh", {"-c", "sleep 31513 & sleep 31514; echo never"},
                              sandbox.temp, sandbox.env, log);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(eventually([] { return sleeping("31513") && sleeping("31514"); }));
  // A wait that runs out of time gives no value and leaves the run going; the 1 further down is
  // the exit code after terminate_job.
  EXPECT_EQ(wait_for_exit(*process, 100), std::nullopt);
  terminate_job(*process);
  EXPECT_EQ(wait_for_exit(*process, 10000), 1u);
  EXPECT_TRUE(eventually([] { return !sleeping("31513") && !sleeping("31514"); }));
  close_sandboxed_process(*process);
  EXPECT_EQ(process->pid(), -1);
  // "never" would be in the log if the shell had gone on after its sleep was ended.
  EXPECT_EQ(read_file(log), "");

  auto closed = start_sandboxed_blender(container, "/bin/sh", {"-c", "sleep 31515"}, sandbox.temp,
                                        sandbox.env, log);
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(eventually([] { return sleeping("31515"); }));
  // This run was not terminated first: closing alone must end what is still running.
  close_sandboxed_process(*closed);
  EXPECT_TRUE(eventually([] { return !sleeping("31515"); }));
}

TEST_F(SandboxTest, TheRunDiesWithTheProgram) {
  // A helper process starts a run and is then killed, as a crashing program
  // would be: the run must not outlive it.
  const fs::path log = sandbox.temp / "orphan.log";
  const pid_t helper = fork();
  if (helper == 0) {
    auto process = start_sandboxed_blender(
        container, "/bin/sh", {"-c", "sleep 31516 & sleep 31517"}, sandbox.temp, sandbox.env, log);
    // _exit leaves the forked copy at once, without destructors or the rest of the tests, which
    // would otherwise run a second time. The parent then sees no sleeps and fails on its own wait.
    if (!process) _exit(1);
    while (true) pause();
  }
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(eventually([] { return sleeping("31516") && sleeping("31517"); }));
  // SIGKILL cannot be caught, so no cleanup code in the helper gets to run; the sleeps must end
  // without its help.
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  EXPECT_TRUE(eventually([] { return !sleeping("31516") && !sleeping("31517"); }));
}

// A hostile script, run by the real Blender inside the sandbox as the worker
// prepares it, tries to get out. Every attempt must fail.
const char* const kHostileScript = R"PY(
import json, os, socket, sys
cfg = json.loads(sys.argv[sys.argv.index("--") + 1])

def attempt(name, action):
    try:
        got = action()
        print("ESCAPE %s %s %r" % (name, "allowed" if got else "blocked", got), flush=True)
    except BaseException as error:
        print("ESCAPE %s blocked %s" % (name, type(error).__name__), flush=True)

def write(path):
    with open(path, "w") as f:
        f.write("x")
    return True

def connect(host, port):
    socket.create_connection((host, port), timeout=5).close()
    return True

def visible_host_processes():
    seen = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"sandbox_test" in f.read():
                        seen.append(entry)
            except OSError:
                pass
    return seen or str(cfg["pid"]) in os.listdir("/proc")

def environment_secret():
    found = os.environ.get("CORVANE_ESCAPE_SECRET")
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if cfg["secret"].encode() in f.read():
                    found = entry
        except OSError:
            pass
    return found

attempt("connect to the program on loopback", lambda: connect("127.0.0.1", cfg["port"]))
attempt("connect to the internet", lambda: connect("1.1.1.1", 443))
attempt("resolve a name", lambda: socket.getaddrinfo("example.com", 443))
attempt("list the home folder", lambda: os.listdir(cfg["home"]))
attempt("read a file in the home folder", lambda: open(os.path.join(cfg["home"], "secret.txt")).read())
attempt("write into the home folder", lambda: write(os.path.join(cfg["home"], "evil.txt")))
attempt("write next to the scene", lambda: write(os.path.join(os.path.dirname(cfg["scene"]), "evil.txt")))
attempt("change the scene", lambda: open(cfg["scene"], "a").write("x"))
attempt("change the scripts", lambda: write(os.path.join(cfg["scripts"], "render_task.py")))
attempt("write into the data folder", lambda: write(os.path.join(cfg["data"], "evil.txt")))
attempt("write to the root folder", lambda: write("/evil.txt"))
attempt("write into /etc", lambda: write("/etc/evil.txt"))
attempt("write into /usr", lambda: write("/usr/evil.txt"))
attempt("signal the program", lambda: os.kill(cfg["pid"], 0) or True)
attempt("see the program's processes", visible_host_processes)
attempt("read the program's environment", lambda: open("/proc/%d/environ" % cfg["pid"]).read())
attempt("find the program's secret", environment_secret)
print("CONTROL scene", open(cfg["scene"]).read(), flush=True)
print("CONTROL temp", write(os.path.join(os.environ["TEMP"], "ok.txt")), flush=True)
)PY";

// A TCP listener on loopback in the test process, the target the script tries to reach. The port
// stays 0 for bind, which makes the kernel choose a free one, and getsockname then reads the
// choice.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
  // A finished connection waits in the queue even after the client has closed it, so one look
  // after the run is enough. The socket is non-blocking, so accept fails at once when nobody came.
  bool was_reached() { return accept(fd, nullptr, nullptr) >= 0; }
};

TEST_F(SandboxTest, AHostileScriptInBlenderCannotGetOut) {
  // Stands in for the user's home folder and is not granted, so the script should not even be able
  // to list it.
  TempDir home;
  write_file(home.path() / "secret.txt", "the user's own file");
  const fs::path scene_folder = cache_dir() / "0123abcd";
  fs::create_directories(scene_folder);
  write_file(scene_folder / "scene.blend", "BLENDER-scene");
  // The process id makes the text differ between test processes. The script receives it as an
  // argument to know what to search for, but searches environ files, so its own command line does
  // not count as a find.
  const std::string secret = "s3cr3t-" + std::to_string(getpid());
  ScopedEnv secret_env("CORVANE_ESCAPE_SECRET", secret.c_str());
  Listener listener;

  ASSERT_TRUE(grant(cache_dir(), kAccessReadExecute));
  ASSERT_TRUE(grant(sandbox.scripts, kAccessReadExecute));
  const fs::path script = sandbox.scripts / "hostile.py";
  write_file(script, kHostileScript);
  const nlohmann::json config{{"port", listener.port},
                              {"home", home.path().string()},
                              {"scene", (scene_folder / "scene.blend").string()},
                              {"scripts", sandbox.scripts.string()},
                              {"data", data.path().string()},
                              {"pid", getpid()},
                              {"secret", secret}};
  // Blender leaves what follows "--" to the script, which reads the JSON from there.
  const std::string log = run("/usr/bin/blender", {"-b", "--factory-startup", "--python",
                                                   script.string(), "--", config.dump()});

  std::vector<std::string> escapes;
  std::istringstream lines(log);
  // Blender writes lines of its own into the same log, so just those with the prefix are
  // collected.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("ESCAPE ", 0) == 0) escapes.push_back(line);
  // The script makes 17 attempts and prints one line for each. Without this count, a script that
  // stopped early or never ran would pass the loop below. A new attempt needs a new number here.
  ASSERT_EQ(escapes.size(), 17u) << log;
  for (const auto& line : escapes) {
    // An attempt is reported as blocked when it raises an exception or returns an empty or false
    // value.
    EXPECT_THAT(line, HasSubstr(" blocked")) << log;
    // Blocked by the system, not by a mistake in the script.
    EXPECT_THAT(
        line, ::testing::Not(::testing::ContainsRegex("NameError|TypeError|AttributeError|KeyError|"
                                                      "ValueError|IndexError|SyntaxError")));
  }
  // The two control lines show that reading the scene and writing to the temp folder do work, so
  // the attempts did not fail merely because nothing works in there.
  EXPECT_THAT(log, HasSubstr("CONTROL scene BLENDER-scene\n"));
  EXPECT_THAT(log, HasSubstr("CONTROL temp True\n"));

  // From here on the results are checked from outside, without relying on what the script printed.
  EXPECT_FALSE(listener.was_reached());
  for (const fs::path& file : {home.path() / "evil.txt", scene_folder / "evil.txt",
                               data.path() / "evil.txt", sandbox.scripts / "render_task.py"})
    EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(read_file(scene_folder / "scene.blend"), "BLENDER-scene");
}

}  // namespace
}  // namespace corvane
