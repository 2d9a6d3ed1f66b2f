// The one way the jobs open a source file to read it or a destination file to write it.
//
// Promises:
// - The open never waits: a named pipe, socket or device that took a file's place is refused at
//   once, so a paused or cancelled job is never stuck in an open.
// - What is not a regular file is refused with the sentence the source walk gives for it:
//   "Pre-transfer checks need attention: {path} is a {kind}, not a regular file. Select the source
//   again without it." ({kind}: "named pipe", "socket", "device", "folder", "symbolic link").
// - Any other failed open names the file: "{failure} {path}: {os error}", with the caller's
//   failure words ("Could not read", "Could not write").
// - The descriptor returned blocks as usual for reads and writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

// What a file of this mode is when it is not a regular file; none for a regular file.
std::optional<std::string_view> special_file_kind(mode_t mode);

// The refusal of a path that is no regular file (the walk's sentence above).
std::string not_a_regular_file_text(const std::filesystem::path &path, std::string_view kind);

struct FileOpen {
  int flags = 0;         // O_RDONLY, or O_WRONLY with O_CREAT and friends; O_NONBLOCK is added
  unsigned mode = 0666;  // for a file it creates, less the umask
  bool follow_final_link = false;
  std::string_view failure = "Could not read";
};

Result<platform::FileDescriptor> open_regular_file(const std::filesystem::path &path, const FileOpen &how);

// "{failure} {path}: {error}": a file error that says which file or folder it concerns.
std::string file_failure_text(std::string_view failure, const std::filesystem::path &path, std::string_view error);

}  // namespace roro::transfer
