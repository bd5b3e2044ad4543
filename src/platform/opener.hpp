#pragma once
// Opening an address with the desktop's default handler, and showing a saved
// file selected in a file-manager window.
#include <filesystem>
#include <string>

#include "foundation/result.hpp"

namespace corvane {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& address) = 0;
  virtual Status reveal(const std::filesystem::path& item) = 0;
};

}  // namespace corvane
