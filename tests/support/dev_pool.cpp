#include "support/dev_pool.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

DevPool::DevPool(const std::vector<std::string>& options) {
  const auto script = source_dir() / "tests" / "pool" / "pool_server.py";
  const auto state = state_.path().string();
  std::vector<std::string> command = {"python3", script.string(), "--state-dir", state};
  command.insert(command.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t test_program = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test program that crashes or is stopped by a sanitizer runs no
    // destructor; the pool must end with it all the same, or it keeps CTest
    // waiting on the output pipe it inherited.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != test_program) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  const auto port_file = state_.path() / "port";
  for (int i = 0; i < 300 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(port_file)) throw std::runtime_error("the development pool did not start");
  url_ = "https://127.0.0.1:" + read_file(port_file);
  ca_file_ = state_.path() / "ca.pem";
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

DevPool::~DevPool() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json DevPool::control(const std::string& method, const std::string& path,
                                const nlohmann::json* body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string answer;
  std::string text = body ? body->dump() : "";
  const std::string address = url_ + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file_.c_str());
  // The side door is reached directly and over HTTP/1.1, whatever proxy the
  // test program sets and whatever the pool offers.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("pool control: ") + curl_easy_strerror(rc));
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

void DevPool::reset() { control("POST", "/_control/reset", nullptr); }
nlohmann::json DevPool::requests() { return control("GET", "/_control/requests", nullptr); }

nlohmann::json DevPool::requests_to(const std::string& method, const std::string& path) {
  nlohmann::json matching = nlohmann::json::array();
  for (auto& request : requests())
    if (request["method"] == method && request["path"] == path) matching.push_back(request);
  return matching;
}

void DevPool::fault(const nlohmann::json& fault) { control("POST", "/_control/fault", &fault); }

nlohmann::json DevPool::call(const std::string& name, const nlohmann::json& body) {
  return control("POST", "/_control/call/" + name, &body);
}

}  // namespace corvane::testing
