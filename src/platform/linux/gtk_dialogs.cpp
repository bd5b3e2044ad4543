#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_linux.hpp"
#include "platform/linux/main_thread.hpp"

namespace corvane {

namespace {

using Answer = std::optional<std::filesystem::path>;

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Answer> answer;
};

GtkWindow* visible_parent_window() {
  GApplication* app = g_application_get_default();
  if (app == nullptr || !GTK_IS_APPLICATION(app)) return nullptr;
  GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app));
  if (window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) return window;
  return nullptr;
}

// GTK 3's patterns match case-sensitively, while a scene or project is taken
// with its extension in any ASCII case: each letter matches both its cases.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      pattern += c;
      continue;
    }
    const char other = static_cast<char>(lower ? c - 'a' + 'A' : c - 'A' + 'a');
    pattern += '[';
    pattern += c;
    pattern += other;
    pattern += ']';
  }
  return pattern;
}

// GTK's own dialog, which stands in where no portal runs, moves the keyboard
// focus to its location entry a frame before the entry is realized (the bar
// holding it slides in first). A key arriving in that frame went to the
// unrealized entry: GTK dropped it with a Gtk-CRITICAL. Realizing the focus
// widget before the window hands the key on keeps the key.
gboolean realize_focus_before_key(GtkWidget* window, GdkEvent*, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
  if (focus != nullptr && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
  return GDK_EVENT_PROPAGATE;
}

// The native chooser makes its stand-in dialog when it is made; that dialog is
// the one new file chooser window among the toplevels.
void keep_keys_of_new_dialogs(GList* toplevels_before) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || g_list_find(toplevels_before, item->data) != nullptr) continue;
    g_signal_connect(item->data, "key-press-event", G_CALLBACK(realize_focus_before_key), nullptr);
    g_signal_connect(item->data, "key-release-event", G_CALLBACK(realize_focus_before_key), nullptr);
  }
  g_list_free(toplevels);
}

GtkFileChooserNative* new_chooser(const std::string& title, GtkFileChooserAction action,
                                  const std::vector<FileFilter>& filters) {
  GList* toplevels_before = gtk_window_list_toplevels();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), visible_parent_window(), action, "_Open", "_Cancel");
  keep_keys_of_new_dialogs(toplevels_before);
  g_list_free(toplevels_before);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  for (const auto& filter : filters) {
    if (filter.extensions.empty()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);  // takes the filter
  }
  return dialog;
}

Answer chosen_path(GtkFileChooserNative* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (name == nullptr) return std::nullopt;
  std::filesystem::path path(name);
  g_free(name);
  return path;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  pending->answer.set_value(chosen_path(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);
}

Answer run_chooser(const std::string& title, GtkFileChooserAction action,
                   const std::vector<FileFilter>& filters) {
  if (linux_shell::on_main_thread()) {
    // Not meant to be called here, but a nested loop still gives an answer.
    GtkFileChooserNative* dialog = new_chooser(title, action, filters);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    Answer answer = chosen_path(dialog, response);
    g_object_unref(dialog);
    return answer;
  }
  auto pending = std::make_unique<PendingDialog>();
  std::future<Answer> answer = pending->answer.get_future();
  PendingDialog* handed = pending.release();
  linux_shell::post_to_main([handed, title, action, filters] {
    handed->dialog = new_chooser(title, action, filters);
    g_signal_connect(handed->dialog, "response", G_CALLBACK(on_response), handed);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(handed->dialog));
  });
  return answer.get();
}

class GtkDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override {
    return run_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    return run_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace corvane
