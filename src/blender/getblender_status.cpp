/*
 * Replaces the download text under its mutex, so concurrent setters can't collide.
 */
#include "blender/getblender_status.hpp"

#include <mutex>

namespace corvane::getblender {

void set_download_text(Status& status, std::string_view text) {
  std::lock_guard lock(status.mutex);
  status.text = text;
}

}  // namespace corvane::getblender
