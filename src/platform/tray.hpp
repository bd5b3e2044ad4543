#pragma once
// The tray icon with its menu. The Linux layer is a StatusNotifierItem
// (libayatana-appindicator); its host decides which clicks it reports.
#include <functional>
#include <string>
#include <vector>

#include "foundation/result.hpp"

namespace corvane {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // Both are called on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

// Safe to call from any thread: the implementation carries the change out on
// the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_item_text(const std::string& item_id, const std::string& text) = 0;
};

}  // namespace corvane
