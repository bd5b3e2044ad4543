#pragma once
// The program's one window as the core sees it. The Linux layer wraps a GTK
// window; every call is made on the main thread.
#include <string>

#include "foundation/result.hpp"

namespace corvane {

enum class WindowEvent {
  close_requested,
  other,
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

}  // namespace corvane
