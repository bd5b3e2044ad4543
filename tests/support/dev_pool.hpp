#pragma once
// Starts the development pool server (tests/pool/pool_server.py) for one test
// program and talks to its control endpoints. Construction sets SSL_CERT_FILE
// to the pool's own CA so the program under test trusts it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/server_process.hpp"

namespace corvane::testing {

// Bytes as a JSON string of code points U+0000..U+00FF, which the pool's
// controls turn back into the same bytes.
inline std::string latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

class DevPool {
 public:
  // `options` go to pool_server.py's command line (e.g. "--offer-h2").
  explicit DevPool(const std::vector<std::string>& options = {});
  ~DevPool();
  DevPool(const DevPool&) = delete;
  DevPool& operator=(const DevPool&) = delete;

  // "https://127.0.0.1:{port}"
  const std::string& url() const { return url_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // POST /_control/reset: forget requests, faults and module state.
  void reset();
  // Every request recorded since the last reset (method, path, query, headers,
  // header_order, body, connection: the client's port), oldest first.
  nlohmann::json requests();
  // Requests whose path matches exactly.
  nlohmann::json requests_to(const std::string& method, const std::string& path);
  // A fault for the next matching requests; see pool_server.py.
  void fault(const nlohmann::json& fault);
  // POST /_control/call/{name} with a JSON body; the control's answer.
  nlohmann::json call(const std::string& name, const nlohmann::json& body = nlohmann::json::object());

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

  ServerProcess server_;
  std::filesystem::path ca_file_;
  std::string url_;
};

}  // namespace corvane::testing
