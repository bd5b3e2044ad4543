#include "support/tunnel_proxy.hpp"

#include <curl/curl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

TunnelProxy::TunnelProxy() {
  const auto script = source_dir() / "tests" / "pool" / "connect_proxy.py";
  const auto state = state_.path().string();
  const pid_t test_program = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with a test program that ends without running destructors.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != test_program) _exit(127);
    execlp("python3", "python3", script.c_str(), "--state-dir", state.c_str(), nullptr);
    _exit(127);
  }
  const auto port_file = state_.path() / "port";
  for (int i = 0; i < 300 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(port_file))
    throw std::runtime_error("the tunnelling proxy did not start");
  url_ = "http://127.0.0.1:" + read_file(port_file);
}

TunnelProxy::~TunnelProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json TunnelProxy::control(const std::string& method, const std::string& path) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string answer;
  const std::string address = url_ + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  // Straight to the proxy's own controls, whatever proxy the environment names.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  if (method == "POST") curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("proxy control: ") + curl_easy_strerror(rc));
  return nlohmann::json::parse(answer);
}

nlohmann::json TunnelProxy::tunnels() { return control("GET", "/tunnels"); }
void TunnelProxy::reset() { control("POST", "/reset"); }

ProxyEnvironment::ProxyEnvironment(const std::string& proxy_url)
    : lower_("https_proxy", proxy_url.c_str()),
      upper_("HTTPS_PROXY", proxy_url.c_str()),
      no_lower_("no_proxy", nullptr),
      no_upper_("NO_PROXY", nullptr) {}

}  // namespace corvane::testing
