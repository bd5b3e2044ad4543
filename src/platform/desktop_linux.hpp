#pragma once
// The Linux desktop facilities behind the portable interfaces: notifications
// (libnotify) and file dialogs (GtkFileChooserNative). Both need the GTK main
// loop of the window shell to be running for dialogs; notifications do not.
#include <memory>
#include <string>

#include "platform/dialogs.hpp"
#include "platform/notifier.hpp"

namespace corvane {

// `icon` is an icon name or the path of an image; empty for none.
std::shared_ptr<Notifier> make_libnotify_notifier(std::string icon);

// Dialogs run on the main thread; the calls from other threads wait for them.
std::shared_ptr<Dialogs> make_gtk_dialogs();

}  // namespace corvane
