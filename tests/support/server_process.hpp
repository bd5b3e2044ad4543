#pragma once
// The tests' own servers (the Python scripts of tests/pool/) run beside one
// test program: each ends with the program, even one that crashes, and tells
// its port through the file `port` of its state folder once it listens.
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane::testing {

class ServerProcess {
 public:
  // Runs tests/pool/{script} --state-dir {folder} {options}; throws "{what}
  // did not start" when no port appears within 15 s.
  ServerProcess(const std::string& script, const std::vector<std::string>& options,
                const std::string& what);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& state() const { return state_.path(); }
  const std::string& port() const { return port_; }

 private:
  TempDir state_;
  std::string port_;
  int pid_ = -1;
};

// One request to a test server's own controls, sent straight to it over
// HTTP/1.1 whatever proxy the test program sets; `body`, when there is one,
// goes as JSON, and `ca_file`, when not empty, is the CA to trust. The
// answer's text; a failure throws "{what}: {libcurl's text}".
std::string control_request(const std::string& method, const std::string& address,
                            const std::string& body, const std::filesystem::path& ca_file,
                            const std::string& what);

}  // namespace corvane::testing
