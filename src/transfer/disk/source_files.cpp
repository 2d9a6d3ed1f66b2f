/*
 * Opens a path without blocking and hands out the descriptor only once fstat has shown a regular
 * file behind it. The kind helper turns a mode into a word, and the two text helpers build the
 * refusals from it. A failed open is looked at again with lstat, so that a pipe or link is named
 * instead of a bare system error.
 */
#include "transfer/disk/source_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {

// An empty answer is the good case. The link word can only come from an lstat, as fstat on an
// opened file shows what the link led to.
std::optional<std::string_view> special_file_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special file";
}

std::string not_a_regular_file_text(const std::filesystem::path &path, std::string_view kind) {
  return needs_attention(path.string() + " is a " + std::string(kind) +
                         ", not a regular file. Select the source again without it.");
}

std::string file_failure_text(std::string_view failure, const std::filesystem::path &path, std::string_view error) {
  return std::string(failure) + " " + path.string() + ": " + std::string(error);
}

Result<platform::FileDescriptor> open_regular_file(const std::filesystem::path &path, const FileOpen &how) {
  int flags = how.flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!how.follow_final_link) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, how.mode);
  if (fd < 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int error = errno;
    // A pipe without a reader (ENXIO), a socket (ENXIO), a final link (ELOOP) or a folder opened
    // for writing (EISDIR): say what stands there rather than the system's word for it.
    struct stat info {};
    if ((error == ENXIO || error == ELOOP || error == EISDIR || error == EOPNOTSUPP) &&
        ::lstat(path.c_str(), &info) == 0) {
      // If a regular file stands there by now, the open's own error is reported instead.
      if (auto kind = special_file_kind(info.st_mode)) return fail(not_a_regular_file_text(path, *kind));
    }
    return fail(file_failure_text(how.failure, path, platform::os_error_text(error)));
  }
  platform::FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(file_failure_text(how.failure, path, platform::last_os_error_text()));
  }
  // Judged from the descriptor, so a path swapped after the open changes nothing.
  if (auto kind = special_file_kind(info.st_mode)) return fail(not_a_regular_file_text(path, *kind));
  const int status = ::fcntl(fd, F_GETFL);
  // Clears this one bit and keeps other status flags, such as O_APPEND.
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return file;
}

}  // namespace roro::transfer
