/*
 * Folder paths are worked out first, without creating anything on disk, and then the optional
 * steps run in order: shared state, orphan ledgers, schedule runner. If the folders cannot be
 * resolved, no step runs.
 */
#include "desktop/setup.hpp"

#include <glib.h>

#include <utility>

namespace roro::desktop {

KnownFolders system_known_folders() {
  KnownFolders known{g_get_user_data_dir(), std::nullopt};
  const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && *downloads != '\0') {
    std::filesystem::path path(downloads);
    std::error_code ignored;
    // A downloads folder that is the home folder itself counts as none. With the error code the
    // comparison returns false instead of throwing, so a folder that cannot be compared is still
    // accepted.
    if (!std::filesystem::equivalent(path, g_get_home_dir(), ignored)) known.downloads = path;
  }
  return known;
}

Result<AppFolders> resolve_app_folders(const KnownFolders &known, std::string_view identifier) {
  if (known.user_data.empty()) return fail("Application data folder is unavailable");
  AppFolders folders;
  folders.app_data = known.user_data / std::string(identifier);
  // With downloads at /home/u/Downloads the default is /home/u/Downloads/Rorozavari Received;
  // without one it lies inside the application data folder.
  const std::filesystem::path &base = known.downloads ? *known.downloads : folders.app_data;
  folders.default_receive = base / "Rorozavari Received";
  return folders;
}

SetupSteps program_setup_steps() { return SetupSteps{}; }

Result<AppFolders> setup_app(const SetupSteps &steps, const KnownFolders &known,
                             std::string_view identifier, std::shared_ptr<EventSink> events) {
  auto folders = resolve_app_folders(known, identifier);
  if (!folders) return folders;
  if (steps.build_shared_state) RORO_TRY(steps.build_shared_state(*folders));
  if (steps.remove_orphan_ledgers) steps.remove_orphan_ledgers();
  if (steps.start_schedule_runner) steps.start_schedule_runner(std::move(events));
  return folders;
}

}  // namespace roro::desktop
