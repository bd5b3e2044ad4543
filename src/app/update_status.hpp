#pragma once
// The one line of text the app-update task shows on the page.
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

struct UpdateStatus {
  std::mutex mutex;
  std::string text;
};

void set_update_status(UpdateStatus& status, std::string_view text);

}  // namespace corvane
