#include "foundation/caught.hpp"

#include <exception>

#include "foundation/json_text.hpp"

namespace corvane {

std::string caught_text(std::string_view otherwise) {
  try {
    throw;
  } catch (const std::exception& error) {
    return json_text::lossy_utf8(error.what());
  } catch (...) {
    return std::string(otherwise);
  }
}

std::string unexpected_error_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return "unexpected error: " + json_text::lossy_utf8(error.what());
  } catch (...) {
    return "unexpected error";
  }
}

}  // namespace corvane
