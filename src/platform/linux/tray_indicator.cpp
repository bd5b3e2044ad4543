#include <libayatana-appindicator/app-indicator.h>

#include <mutex>
#include <vector>

#include "platform/linux/main_thread.hpp"
#include "platform/linux/shell_parts.hpp"

namespace corvane::linux_shell {

namespace {

struct MenuItemHandler {
  std::function<void(const std::string&)> on_menu;
  std::string id;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, std::vector<std::pair<std::string, GtkWidget*>> items)
      : indicator_(indicator), items_(std::move(items)) {}

  Status set_tooltip(const std::string& text) override {
    // Ayatana's indicator has no tooltip of its own; hosts show its title.
    AppIndicator* indicator = indicator_;
    post_to_main([indicator, text] {
      // Unchanged texts are not sent again: the host hears of every change.
      if (g_strcmp0(app_indicator_get_title(indicator), text.c_str()) != 0) {
        app_indicator_set_title(indicator, text.c_str());
      }
    });
    return {};
  }

  Status set_item_text(const std::string& item_id, const std::string& text) override {
    for (const auto& [id, widget] : items_) {
      if (id != item_id) continue;
      GtkWidget* item = widget;
      post_to_main([item, text] {
        if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), text.c_str()) != 0) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
        }
      });
      return {};
    }
    return fail("no menu item " + item_id);
  }

 private:
  // The indicator and the menu items live as long as the process.
  AppIndicator* indicator_;
  std::vector<std::pair<std::string, GtkWidget*>> items_;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* handler = static_cast<MenuItemHandler*>(data);
  if (handler->on_menu) handler->on_menu(handler->id);
}

}  // namespace

Result<std::shared_ptr<Tray>> make_tray_indicator(const TrayIconConfig& config,
                                                  const std::filesystem::path& icon_folder,
                                                  const std::string& icon_name) {
  std::vector<std::pair<std::string, GtkWidget*>> items;
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("can't create the tray menu");
  for (const auto& item : config.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return fail("can't create the menu item " + item.id);
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    auto* handler = new MenuItemHandler{config.on_menu, item.id};
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), handler,
                          [](gpointer data, GClosure*) { delete static_cast<MenuItemHandler*>(data); },
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    items.emplace_back(item.id, widget);
  }
  gtk_widget_show_all(menu);

  // Without a tray host the indicator falls back to a status icon and looks
  // for its icon folder in the icon theme's search path with a loop that reads
  // past the end of that array until it meets a non-null pointer, unless the
  // folder is already there. Putting it there first keeps that read in bounds.
  if (icon_folder.is_absolute())
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());

  AppIndicator* indicator = app_indicator_new_with_path(
      config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      icon_folder.c_str());
  if (indicator == nullptr) return fail("can't create the tray icon");
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto tray = std::make_shared<IndicatorTray>(indicator, std::move(items));
  // The tray lives as long as the process; keep it even if every holder lets go.
  static std::vector<std::shared_ptr<IndicatorTray>> keep;
  keep.push_back(tray);
  return std::shared_ptr<Tray>(tray);
}

}  // namespace corvane::linux_shell
