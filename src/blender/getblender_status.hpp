#pragma once
// The state of the Blender download: at most one runs, its text on the page.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::getblender {

struct Status {
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::string text;
};

void set_download_text(Status& status, std::string_view text);

}  // namespace corvane::getblender
