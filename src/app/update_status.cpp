/*
 * Replaces the shared update text while holding its mutex, as readers do.
 */
#include "app/update_status.hpp"

namespace corvane {

void set_update_status(UpdateStatus& status, std::string_view text) {
  std::lock_guard lock(status.mutex);
  status.text = text;
}

}  // namespace corvane
