/*
 * Keeps one pool server process running and turns each operation on it into an HTTPS request: the
 * public methods go through control, which sends the request with control_request and parses the
 * answer as JSON.
 */
#include "support/dev_pool.hpp"

#include <cstdlib>

namespace corvane::testing {

// Members are initialised in the order they are declared, so server_ must stay declared first:
// ca_file_ and url_ read its folder and port.
DevPool::DevPool(const std::vector<std::string>& options)
    : server_("pool_server.py", options, "the development pool"),
      ca_file_(server_.state() / "ca.pem"),
      url_("https://127.0.0.1:" + server_.port()) {
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

DevPool::~DevPool() = default;

nlohmann::json DevPool::control(const std::string& method, const std::string& path,
                                const nlohmann::json* body) {
  // A null body is sent as empty text. An empty answer becomes JSON null, because parse would
  // throw on it.
  const std::string answer =
      control_request(method, url_ + path, body ? body->dump() : "", ca_file_, "pool control");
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
