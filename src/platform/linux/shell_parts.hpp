#pragma once
// Pieces of the Linux window shell shared between its source files.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_context.hpp"
#include "foundation/result.hpp"
#include "platform/tray.hpp"

namespace corvane::linux_shell {

// The StatusNotifierItem with its menu; the icon is `icon_name` looked up in
// `icon_folder`. Main thread.
Result<std::shared_ptr<Tray>> make_tray_indicator(const TrayIconConfig& config,
                                                  const std::filesystem::path& icon_folder,
                                                  const std::string& icon_name);
// The web view showing the page, with the invoke global wired to the command
// dispatcher. `context` lives for the whole process.
GtkWidget* make_page_view(AppContext& context);

}  // namespace corvane::linux_shell
