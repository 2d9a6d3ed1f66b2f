// The guard in front of every read, hash or replacement of a file inside a destination.
//
// Promise: check_destination_file accepts a path where nothing exists or where a regular file
// stands; a symbolic link (never followed), a folder or a special file is refused with
// "Pre-transfer checks need attention: Unsafe file/link at {path}", and a path that cannot be
// examined with "Pre-transfer checks need attention: Cannot inspect destination file: {os error}".
// The destination may change right after; callers repeat the check at each use.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "runtime/result.hpp"

namespace roro::transfer {

// The mode every copied or received file is created with: the umask takes away what the user keeps
// from others, so the file gets what any new file of the user gets, never more.
inline constexpr mode_t kNewFileMode = 0666;

Status check_destination_file(const std::filesystem::path &path);

}  // namespace roro::transfer
