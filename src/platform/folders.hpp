// The per-user folders the program keeps its files in and receives into by default.
//
// Both follow the desktop's own settings (the XDG base and user directories) as read once per
// process: changes made while the program runs are not seen.
#pragma once

#include <filesystem>
#include <optional>

namespace roro::platform {

// The user's data folder joined with the application identifier; it may not exist yet.
std::filesystem::path application_data_folder();

// The user's Downloads folder, or nothing when the desktop names none.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace roro::platform
