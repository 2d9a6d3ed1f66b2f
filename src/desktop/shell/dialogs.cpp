/*
 * Lets a worker thread ask the user for files and wait for the answer. NativeFileDialogs::ask
 * hands a heap-allocated DialogRequest to the main loop and blocks on its future; show_dialog
 * opens the chooser there, and on_response fulfils the promise and frees the request. The registry
 * behind open_dialogs(), guarded by its mutex, lets dismiss_open_dialogs answer whatever is still
 * on screen at shutdown. ScriptedFileDialogs replaces all this with answers read from a text file,
 * and StartFolders remembers a folder for each dialog title.
 */
#include "desktop/shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace roro::desktop {
namespace {

constexpr const char *kNotLocal = "The chosen location is not a local file path";

// One question to the user. Whichever of on_response and answer_cancelled ends it sets the promise
// once and deletes the request. chooser stays null until show_dialog has created the native
// dialog.
struct DialogRequest {
  GtkFileChooserAction action;
  bool several;
  std::string title;
  std::string suggested_name;
  std::filesystem::path start;
  std::promise<FilesAnswer> answer;
  GtkFileChooserNative *chooser = nullptr;
};

// Dialogs on screen, so that quitting can answer them. Touched on the main thread only, except
// `quitting`, which a command's thread reads before it asks.
struct OpenDialogs {
  std::mutex mutex;
  bool quitting = false;
  std::set<DialogRequest *> shown;
};

OpenDialogs &open_dialogs() {
  static OpenDialogs dialogs;
  return dialogs;
}

// A dialog that can no longer be answered counts as cancelled.
void answer_cancelled(DialogRequest *request) {
  // The asking thread may wake as soon as this is set; it holds only the future, so the request
  // can be deleted afterwards.
  request->answer.set_value(std::vector<std::filesystem::path>());
  if (request->chooser != nullptr) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(request->chooser));
    g_object_unref(request->chooser);
  }
  delete request;
}

// Every chosen item as a local path, in the chooser's order; nothing when the user cancelled.
FilesAnswer answer_of(GtkFileChooserNative *chooser, gint response) {
  std::vector<std::filesystem::path> chosen;
  if (response != GTK_RESPONSE_ACCEPT) return chosen;
  GSList *files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser));
  bool all_local = true;
  for (GSList *item = files; item != nullptr; item = item->next) {
    char *path = g_file_get_path(G_FILE(item->data));
    // g_file_get_path gives null for an item without a local path. The loop goes on so that the
    // list is still freed below, and then the whole answer fails, even if other items were local.
    if (path == nullptr) {
      all_local = false;
      continue;
    }
    chosen.emplace_back(path);
    g_free(path);
  }
  g_slist_free_full(files, g_object_unref);
  if (!all_local) return fail(kNotLocal);
  return chosen;
}

void on_response(GtkNativeDialog *dialog, gint response, gpointer data) {
  auto *request = static_cast<DialogRequest *>(data);
  {
    // Taken off the registry first, so dismiss_open_dialogs cannot find a request that is about to
    // be deleted.
    std::lock_guard lock(open_dialogs().mutex);
    open_dialogs().shown.erase(request);
  }
  request->answer.set_value(answer_of(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);
  delete request;
}

// Runs on the main loop: the chooser lives there until the user answers.
gboolean show_dialog(gpointer data) {
  auto *request = static_cast<DialogRequest *>(data);
  {
    std::lock_guard lock(open_dialogs().mutex);
    // The check and the insert share one lock, so a request is either refused here or visible to
    // dismiss_open_dialogs. The chooser is still null at this point, so cancelling touches no GTK
    // object.
    if (open_dialogs().quitting) {
      answer_cancelled(request);
      return G_SOURCE_REMOVE;
    }
    open_dialogs().shown.insert(request);
  }
  GtkFileChooserNative *chooser =
      gtk_file_chooser_native_new(request->title.c_str(), nullptr, request->action, nullptr, nullptr);
  if (request->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request->suggested_name.c_str());
  }
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request->several);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request->start.c_str());
  request->chooser = chooser;
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return G_SOURCE_REMOVE;
}

// Narrows a list to its first path: an error stays an error, and an empty list becomes an empty
// optional, which means cancelled.
DialogAnswer first_of(FilesAnswer files) {
  if (!files) return fail(files.error());
  if (files->empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::move(files->front()));
}

class NativeFileDialogs final : public FileDialogs {
 public:
  NativeFileDialogs() : start_folders_(g_get_home_dir()) {}

  DialogAnswer pick_folder(const std::string &title) override {
    return first_of(ask(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, title, ""));
  }
  DialogAnswer save_file(const std::string &title, const std::string &suggested_name) override {
    return first_of(ask(GTK_FILE_CHOOSER_ACTION_SAVE, false, title, suggested_name));
  }
  FilesAnswer pick_files(const std::string &title) override {
    return ask(GTK_FILE_CHOOSER_ACTION_OPEN, true, title, "");
  }

 private:
  FilesAnswer ask(GtkFileChooserAction action, bool several, const std::string &title,
                  const std::string &suggested_name) {
    {
      std::lock_guard lock(open_dialogs().mutex);
      if (open_dialogs().quitting) return std::vector<std::filesystem::path>();
    }
    auto *request = new DialogRequest{action, several, title, suggested_name, start_folders_.start_for(title), {}};
    auto answer = request->answer.get_future();
    g_main_context_invoke(nullptr, show_dialog, request);
    // Blocks until the promise is set. On the main thread this would stop the very loop that has
    // to deliver the user's response, and the call would hang.
    FilesAnswer chosen = answer.get();
    if (chosen) start_folders_.remember(title, *chosen);
    return chosen;
  }

  StartFolders start_folders_;
};

constexpr const char *kNoScriptedAnswer = "No scripted dialog answer is left";

class ScriptedFileDialogs final : public FileDialogs {
 public:
  explicit ScriptedFileDialogs(std::filesystem::path script) {
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) lines_.push_back(line);
    }
  }
  DialogAnswer pick_folder(const std::string &) override { return first_of(next()); }
  DialogAnswer save_file(const std::string &, const std::string &) override { return first_of(next()); }
  FilesAnswer pick_files(const std::string &) override { return next(); }

 private:
  FilesAnswer next() {
    std::lock_guard lock(mutex_);
    if (used_ >= lines_.size()) return fail(kNoScriptedAnswer);
    // The line is used up before it is parsed, so a malformed one fails once and the next call
    // moves on.
    const std::string &line = lines_[used_++];
    std::vector<std::filesystem::path> chosen;
    // The test for '[' keeps a list such as ["/tmp/cancel.txt"] from being read as a cancel.
    if (line.find("cancel") != std::string::npos && line.find('[') == std::string::npos) return chosen;
    auto paths = nlohmann::json::parse(line, nullptr, false);
    if (!paths.is_array()) return fail("The scripted dialog answer is not a list of paths: " + line);
    for (const auto &path : paths) {
      if (!path.is_string()) return fail("The scripted dialog answer is not a list of paths: " + line);
      chosen.emplace_back(path.get<std::string>());
    }
    return chosen;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t used_ = 0;
};

}  // namespace

std::filesystem::path StartFolders::start_for(const std::string &purpose) const {
  std::lock_guard lock(mutex_);
  auto found = last_.find(purpose);
  std::error_code error;
  // The error_code overload makes a folder that is gone or cannot be examined mean home_ instead
  // of an exception.
  if (found != last_.end() && std::filesystem::is_directory(found->second, error)) return found->second;
  return home_;
}

void StartFolders::remember(const std::string &purpose, const std::vector<std::filesystem::path> &chosen) {
  if (chosen.empty() || !chosen.front().has_parent_path()) return;
  std::lock_guard lock(mutex_);
  // For a chosen folder this is the folder that contains it. "/home/a/x/../b.txt" normalises to
  // "/home/a/b.txt" and stores "/home/a".
  last_[purpose] = chosen.front().lexically_normal().parent_path();
}

std::shared_ptr<FileDialogs> native_file_dialogs() { return std::make_shared<NativeFileDialogs>(); }

void dismiss_open_dialogs() {
  std::set<DialogRequest *> shown;
  {
    std::lock_guard lock(open_dialogs().mutex);
    open_dialogs().quitting = true;
    shown.swap(open_dialogs().shown);
  }
  for (DialogRequest *request : shown) {
    // Disconnected first, so that no late response reaches on_response with a request that is
    // about to be deleted.
    g_signal_handlers_disconnect_by_data(request->chooser, request);
    answer_cancelled(request);
  }
  // Dialogs asked for but not shown yet see `quitting` and answer at once.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::shared_ptr<FileDialogs> scripted_file_dialogs(std::filesystem::path script) {
  return std::make_shared<ScriptedFileDialogs>(std::move(script));
}

}  // namespace roro::desktop
