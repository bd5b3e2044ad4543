#include "platform/credentials.hpp"

namespace corvane {

std::string credential_target_text(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return "Corvane:" + std::string(server);
}

}  // namespace corvane
