// Downloads: nothing is written until the user has chosen where, in a save dialog; closing the
// dialog (or the program) cancels the download. WebKit would otherwise save every attachment
// into the downloads folder unasked.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

struct SaveRequest {
  GtkShell::Impl* shell = nullptr;
  WebKitDownload* download = nullptr; // a reference of its own
  bool decided = false;
};

void on_save_dialog_destroyed(GtkWidget* dialog, gpointer data) {
  std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
  auto& open = request->shell->save_dialogs;
  open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
  if (!request->decided) webkit_download_cancel(request->download);
  g_object_unref(request->download);
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<SaveRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) {
      // The dialog has asked before replacing a file.
      webkit_download_set_allow_overwrite(request->download, TRUE);
      webkit_download_set_destination(request->download, path);
      request->decided = true;
      g_free(path);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* shell = static_cast<GtkShell::Impl*>(data);
  bool asked = false;
  guarded("download", [&] {
    GtkWindow* parent = nullptr;
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (auto& [label, w] : shell->windows_by_label) {
      if (w->view == view) parent = GTK_WINDOW(w->window);
    }
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Save file", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gchar* name =
        g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name);
    g_free(name);
    auto* request = new SaveRequest{shell, WEBKIT_DOWNLOAD(g_object_ref(download)), false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), request);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_save_dialog_destroyed), request);
    shell->save_dialogs.push_back(dialog);
    log::info(kLogTarget, {{"message", "download waits for the user to choose where"}});
    gtk_widget_show(dialog);
    asked = true;
  });
  if (!asked) webkit_download_cancel(download);
  return TRUE; // the destination comes from the dialog, or the download is cancelled
}

void on_download_started(WebKitWebContext* /*unused*/, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

} // namespace

void connect_downloads(WebKitWebContext* context, GtkShell::Impl* shell) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), shell);
}

void close_save_dialogs(GtkShell::Impl& shell) {
  std::vector<GtkWidget*> dialogs = shell.save_dialogs; // each cancels its download
  for (GtkWidget* dialog : dialogs) gtk_widget_destroy(dialog);
}

} // namespace lm::platform::gtk::internal
