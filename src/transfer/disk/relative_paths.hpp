// Joining a relative path from a transfer onto a destination folder.
//
// Promise: check_destination_path_safe answers root joined with the path only when the path cannot
// leave root: not absolute, and every component a plain name. Both "/" and "\" separate
// components, as on the Windows peers that send these paths; repeated separators count as one and
// a "." inside the path is skipped, but a leading ".", a "..", a root or a drive or share prefix
// ("C:", "//server") refuses the path with "Unsafe destination path rejected: " and the path. The
// empty path names root itself. The disk is never touched.
//
// Whether a name can be created at all is destinations::check_windows_file_name.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::transfer {

Result<std::filesystem::path> check_destination_path_safe(const std::filesystem::path &root,
                                                          std::string_view relative_path);

}  // namespace roro::transfer
