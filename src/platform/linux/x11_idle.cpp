// The desktop's idle time from the X server's MIT-SCREEN-SAVER extension.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>
#include <optional>

#include "platform/idle_linux.hpp"

namespace corvane {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct InfoFree {
  void operator()(XScreenSaverInfo* info) const { XFree(info); }
};

class X11IdleClock final : public IdleClock {
 public:
  // A connection per question: the worker asks once a second at most, and a
  // display that comes and goes (a new session, Xvfb restarted) is simply
  // asked again next time.
  std::optional<std::uint64_t> idle_seconds() override {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base)) return std::nullopt;
    std::unique_ptr<XScreenSaverInfo, InfoFree> info(XScreenSaverAllocInfo());
    if (!info) return std::nullopt;
    if (!XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get()))
      return std::nullopt;
    return static_cast<std::uint64_t>(info->idle) / 1000;
  }
};

}  // namespace

std::shared_ptr<IdleClock> make_system_idle_clock() { return std::make_shared<X11IdleClock>(); }

}  // namespace corvane
