#pragma once
// Desktop notifications.
#include <string>

#include "foundation/result.hpp"

namespace corvane {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace corvane
