#pragma once
// What an exception nobody foresaw says, for the threads that turn one into a
// failed pass instead of letting it end the program.
#include <string>
#include <string_view>

namespace corvane {

// Only inside a catch block: the handled exception's text as valid UTF-8, or
// `otherwise` when it is not a std::exception.
std::string caught_text(std::string_view otherwise);

// Only inside a catch block: "unexpected error: {text}", or "unexpected error"
// when the exception has no text.
std::string unexpected_error_text();

}  // namespace corvane
