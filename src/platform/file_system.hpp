// The file-system calls whose failures matter (a full disk, a refused rename, a flush that fails),
// behind one interface so that tests can make any of them fail.
//
// Promises:
// - Each call follows its system call's convention: -1 with errno set on failure, and a write
//   returns the count it wrote, which may be less than asked.
// - system_file_system() is the kernel and nothing else; the program always uses it. Every durable
//   file operation of src/platform (fs.hpp, safe_save.hpp, buffered_file.hpp) takes a FileSystem,
//   defaulting to it, so a test substitutes one object and reaches every step.
// - Reading, closing and inspecting are not part of it: they either cannot lose data or report
//   nothing the callers could act on differently.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace roro::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat; `path` is relative to `dir` (or AT_FDCWD).
  virtual int open(int dir, const char *path, int flags, unsigned mode) = 0;
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; older kernels answer ENOSYS.
  virtual int open_beneath(int dir, const char *relative, int flags, unsigned mode) = 0;
  virtual ssize_t write(int fd, const void *bytes, std::size_t count) = 0;
  virtual int fsync(int fd) = 0;
  // A write that returns once its bytes and the file's metadata are on disk, as a write followed
  // by fsync: the count written, or -1 with errno set by the step that failed (EINTR only when
  // nothing was written). The kernel does it in one call where it can; by default it is the two
  // calls above.
  virtual ssize_t write_synced(int fd, const void *bytes, std::size_t count);
  // ftruncate.
  virtual int truncate(int fd, off_t length) = 0;
  // renameat, replacing the target.
  virtual int rename(int from_dir, const char *from, int to_dir, const char *to) = 0;
  // renameat2 with RENAME_NOREPLACE; some file systems answer EINVAL, ENOSYS or EOPNOTSUPP.
  virtual int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to) = 0;
  // linkat without following links.
  virtual int link(int from_dir, const char *from, int to_dir, const char *to) = 0;
  // unlinkat of a file (never a folder).
  virtual int unlink(int dir, const char *path) = 0;
  // mkdirat.
  virtual int make_folder(int dir, const char *path, unsigned mode) = 0;
};

FileSystem &system_file_system();

}  // namespace roro::platform
