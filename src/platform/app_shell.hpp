#pragma once
// The window shell: the application handle the set-up hook and the handlers
// work through, and the normal start of the desktop program.
#include <memory>
#include <string_view>

#include "foundation/result.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace corvane {

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  // Main thread only.
  virtual Result<std::shared_ptr<Tray>> build_tray(const TrayIconConfig& config) = 0;
  // nullptr when no window has that label. Main thread only.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // Ends the process with the exit code; callable from any thread.
  virtual void exit(int code) = 0;
};

// The normal start: settings, shared records, facilities, the window shell and
// its event loop. Returns only when the program cannot start (the exit code);
// otherwise the process ends through DesktopApp::exit.
int run_desktop_app(int argc, char** argv);

}  // namespace corvane
