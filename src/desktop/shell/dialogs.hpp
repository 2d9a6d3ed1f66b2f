// The native file, folder and save dialogs as the commands that show them see them. A call blocks
// the calling task (never the window's main thread) until the user answers; none (or no files)
// means the user cancelled. A chosen item that is not a local file path is an error. Each native
// dialog opens in the folder where the user's last choice for the same purpose (the same title)
// lay, else in the home folder, never in the chooser's list of recent files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace roro::desktop {

using DialogAnswer = Result<std::optional<std::filesystem::path>>;
using FilesAnswer = Result<std::vector<std::filesystem::path>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Only the title is set: no start folder, no filters.
  virtual DialogAnswer pick_folder(const std::string &title) = 0;
  // The title and the offered file name; no start folder, no filters.
  virtual DialogAnswer save_file(const std::string &title, const std::string &suggested_name) = 0;
  // Several files may be chosen; they come back in the dialog's order. Only the title is set.
  virtual FilesAnswer pick_files(const std::string &title) = 0;
};

// Where each purpose's dialog starts: the folder that held its last choice while that folder
// still exists, else `home`. Safe to use from any thread.
class StartFolders {
 public:
  explicit StartFolders(std::filesystem::path home) : home_(std::move(home)) {}
  std::filesystem::path start_for(const std::string &purpose) const;
  // The user chose `chosen` (files or folders; nothing when cancelled).
  void remember(const std::string &purpose, const std::vector<std::filesystem::path> &chosen);

 private:
  std::filesystem::path home_;
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> last_;
};

// GTK's native file chooser (the desktop portal where there is one), shown from the main loop.
std::shared_ptr<FileDialogs> native_file_dialogs();

// On the main thread once the main loop has ended: every native dialog still open, or asked for
// and not shown yet, answers as cancelled, and later ones too, so no command waits for a dialog
// that nobody can answer any more.
void dismiss_open_dialogs();
// Answers read in order from a file instead of shown dialogs, for window tests that a driver
// cannot take through a native dialog. Each line is one answer, whatever the dialog: a JSON array
// of paths (the first one for a folder or save dialog; an empty array means cancel) or the word
// cancel. Blank lines are skipped. When the file is missing or its answers are used up, every
// further dialog answers "No scripted dialog answer is left".
std::shared_ptr<FileDialogs> scripted_file_dialogs(std::filesystem::path script);

}  // namespace roro::desktop
