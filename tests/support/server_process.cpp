/*
 * Starts a Python test server as a child process and sends requests to such servers. The
 * constructor forks, then waits for the port file that signals readiness; the destructor stops the
 * child. control_request is independent of that object and makes a new libcurl handle for each
 * call.
 */
#include "support/server_process.hpp"

#include <curl/curl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace {

// libcurl may deliver an answer in several pieces, so each is appended; returning less than the
// full size would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& script, const std::vector<std::string>& options,
                             const std::string& what) {
  std::vector<std::string> command = {"python3", (source_dir() / "tests" / "pool" / script).string(),
                                      "--state-dir", state_.path().string()};
  command.insert(command.end(), options.begin(), options.end());
  // These pointers lead into command's strings, so command must not change from here on.
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Read before the fork, so that the child can compare it with its parent.
  const pid_t test_program = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test program that crashes or is stopped by a sanitizer runs no
    // destructor; the server must end with it all the same, or it keeps CTest
    // waiting on the output pipe it inherited.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal will come; the changed parent id
    // reveals that.
    if (getppid() != test_program) _exit(127);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers copied from the test program.
    _exit(127);
  }
  const auto port_file = state_.path() / "port";
  // 300 waits of 50 ms make 15 s.
  for (int i = 0; i < 300 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(port_file)) throw std::runtime_error(what + " did not start");
  port_ = read_file(port_file);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting here means the server has ended before state_, destroyed after this body, removes
    // its folder.
    waitpid(pid_, nullptr, 0);
  }
}

std::string control_request(const std::string& method, const std::string& address,
                            const std::string& body, const std::filesystem::path& ca_file,
                            const std::string& what) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Any other method goes out as libcurl's default, GET, without the body.
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  // An HTTP error status is no failure here: its text is returned like any answer.
  if (rc != CURLE_OK) throw std::runtime_error(what + ": " + curl_easy_strerror(rc));
  return answer;
}

}  // namespace corvane::testing
