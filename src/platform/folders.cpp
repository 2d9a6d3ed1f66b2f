/*
 * Builds per-user paths from strings that GLib owns, so each is copied into a path and never freed
 * here.
 */
#include "platform/folders.hpp"

#include <glib.h>

namespace roro::platform {

namespace {
constexpr const char *kApplicationIdentifier = "app.rorozavari.desktop";
}  // namespace

std::filesystem::path application_data_folder() {
  return std::filesystem::path(g_get_user_data_dir()) / kApplicationIdentifier;
}

std::optional<std::filesystem::path> downloads_folder() {
  const char *folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib gives null when no such folder is configured.
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return std::filesystem::path(folder);
}

}  // namespace roro::platform
