#pragma once
// Starts the tunnelling proxy (tests/pool/connect_proxy.py) for one test
// program and reads what it tunnelled. The program under test reaches it the
// way a user behind a company proxy does: through https_proxy / HTTPS_PROXY
// in its environment, which ProxyEnvironment sets.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/paths.hpp"
#include "support/server_process.hpp"

namespace corvane::testing {

class TunnelProxy {
 public:
  TunnelProxy();
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:{port}"
  const std::string& url() const { return url_; }

  // Every CONNECT since the last reset (target, tunnelled, up, down), oldest
  // first.
  nlohmann::json tunnels();
  void reset();

 private:
  nlohmann::json control(const std::string& method, const std::string& path);

  ServerProcess server_;
  std::string url_;
};

// https_proxy and HTTPS_PROXY name the proxy and no_proxy / NO_PROXY are
// cleared for the object's lifetime.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy_url);

 private:
  ScopedEnv lower_;
  ScopedEnv upper_;
  ScopedEnv no_lower_;
  ScopedEnv no_upper_;
};

}  // namespace corvane::testing
