/*
 * Runs the proxy script through ServerProcess, reads and clears its tunnel record over plain HTTP,
 * and points the proxy variables at it through ScopedEnv members.
 */
#include "support/tunnel_proxy.hpp"

namespace corvane::testing {

TunnelProxy::TunnelProxy()
    : server_("connect_proxy.py", {}, "the tunnelling proxy"),
      url_("http://127.0.0.1:" + server_.port()) {}

TunnelProxy::~TunnelProxy() = default;

nlohmann::json TunnelProxy::control(const std::string& method, const std::string& path) {
  // Parsing throws on empty text, so /reset must answer with JSON too, though its result is
  // dropped.
  return nlohmann::json::parse(control_request(method, url_ + path, "", {}, "proxy control"));
}

nlohmann::json TunnelProxy::tunnels() { return control("GET", "/tunnels"); }
void TunnelProxy::reset() { control("POST", "/reset"); }

ProxyEnvironment::ProxyEnvironment(const std::string& proxy_url)
    : lower_("https_proxy", proxy_url.c_str()),
      upper_("HTTPS_PROXY", proxy_url.c_str()),
      no_lower_("no_proxy", nullptr),
      no_upper_("NO_PROXY", nullptr) {}

}  // namespace corvane::testing
