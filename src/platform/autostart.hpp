#pragma once
// Starting the program when the user logs in, with the argument --hidden.
#include "foundation/result.hpp"

namespace corvane {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual bool is_enabled() = 0;
};

}  // namespace corvane
