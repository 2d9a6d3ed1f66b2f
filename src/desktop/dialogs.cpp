/*
 * Each request blocks its calling thread on a future while the chooser runs on the default main
 * context, and the response handler fulfils the promise and frees the request. Call it from a
 * thread other than the one running the main loop: waiting there would stop the loop that has to
 * deliver the response.
 */
#include "desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <utility>

namespace roro::desktop {
namespace {

constexpr const char *kNotLocal = "The chosen location is not a local file path";

struct DialogRequest {
  GtkFileChooserAction action;
  std::string title;
  std::string suggested_name;
  std::promise<DialogAnswer> answer;
};

DialogAnswer answer_of(GtkFileChooserNative *chooser, gint response) {
  // Cancelling or closing the chooser is a success with no path, kept apart from the failure given
  // for a location without a local path.
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>();
  GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
  if (file == nullptr) return std::optional<std::filesystem::path>();
  char *path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return fail(kNotLocal);
  std::filesystem::path chosen(path);
  g_free(path);
  return std::optional<std::filesystem::path>(std::move(chosen));
}

void on_response(GtkNativeDialog *dialog, gint response, gpointer data) {
  auto *request = static_cast<DialogRequest *>(data);
  // Setting the value can wake the waiting thread at once. Its future keeps the shared state
  // alive, so the request and its promise can be deleted here.
  request->answer.set_value(answer_of(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);
  delete request;
}

// Runs on the main loop: the chooser lives there until the user answers.
gboolean show_dialog(gpointer data) {
  auto *request = static_cast<DialogRequest *>(data);
  GtkFileChooserNative *chooser =
      gtk_file_chooser_native_new(request->title.c_str(), nullptr, request->action, nullptr, nullptr);
  if (request->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request->suggested_name.c_str());
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  // The source runs once; the request must outlive this function because the response handler
  // still owns and deletes it.
  return G_SOURCE_REMOVE;
}

class NativeFileDialogs final : public FileDialogs {
 public:
  DialogAnswer pick_folder(const std::string &title) override {
    return ask(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
  }
  DialogAnswer save_file(const std::string &title, const std::string &suggested_name) override {
    return ask(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name);
  }

 private:
  static DialogAnswer ask(GtkFileChooserAction action, const std::string &title,
                          const std::string &suggested_name) {
    auto *request = new DialogRequest{action, title, suggested_name, {}};
    auto answer = request->answer.get_future();
    g_main_context_invoke(nullptr, show_dialog, request);
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<FileDialogs> native_file_dialogs() { return std::make_shared<NativeFileDialogs>(); }

}  // namespace roro::desktop
