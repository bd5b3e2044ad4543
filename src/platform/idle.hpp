#pragma once
// How long the user has not touched mouse or keyboard.
#include <cstdint>
#include <optional>

namespace corvane {

class IdleClock {
 public:
  virtual ~IdleClock() = default;
  // Seconds since the last input; nullopt when it cannot be told (the worker
  // then counts the user as away).
  virtual std::optional<std::uint64_t> idle_seconds() = 0;
};

}  // namespace corvane
