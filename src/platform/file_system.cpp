/*
 * Passes FileSystem calls on to the Linux kernel through one stateless object that the whole
 * program shares. Results and errno come back as the kernel gave them, so a caller must read errno
 * before its next call. A synced write has two paths: one flagged write is tried first and, when
 * the kernel or the file refuses the flag, the base class does the work with a write and then an
 * fsync.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace roro::platform {
namespace {

class KernelFileSystem final : public FileSystem {
 public:
  int open(int dir, const char *path, int flags, unsigned mode) override {
    return ::openat(dir, path, flags, mode);
  }

  int open_beneath(int dir, const char *relative, int flags, unsigned mode) override {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // The size tells the kernel which form of open_how it is given; a failure is still -1 with
    // errno set.
    return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
  }

  ssize_t write(int fd, const void *bytes, std::size_t count) override {
    return ::write(fd, bytes, count);
  }

  int fsync(int fd) override { return ::fsync(fd); }

  ssize_t write_synced(int fd, const void *bytes, std::size_t count) override {
    // At the file's position (the end, for a file opened to append), with O_SYNC's guarantee.
    iovec bytes_at{const_cast<void *>(bytes), count};
    const ssize_t written = ::pwritev2(fd, &bytes_at, 1, -1, RWF_SYNC);
    // A short count or a real error goes back as it is. The three refusals come before any byte is
    // written, so writing again cannot double the data.
    if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return written;
    return FileSystem::write_synced(fd, bytes, count);  // a kernel or file that refuses the flag
  }

  int truncate(int fd, off_t length) override { return ::ftruncate(fd, length); }

  int rename(int from_dir, const char *from, int to_dir, const char *to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }

  int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to) override {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  }

  int link(int from_dir, const char *from, int to_dir, const char *to) override {
    return ::linkat(from_dir, from, to_dir, to, 0);
  }

  int unlink(int dir, const char *path) override { return ::unlinkat(dir, path, 0); }

  int make_folder(int dir, const char *path, unsigned mode) override {
    return ::mkdirat(dir, path, mode);
  }
};

}  // namespace

ssize_t FileSystem::write_synced(int fd, const void *bytes, std::size_t count) {
  const ssize_t written = write(fd, bytes, count);
  // A short write is flushed too, and its smaller count is returned.
  if (written < 0 || fsync(fd) != 0) return -1;
  return written;
}

FileSystem &system_file_system() {
  static KernelFileSystem kernel;
  return kernel;
}

}  // namespace roro::platform
