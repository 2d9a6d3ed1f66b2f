// Readability probes of many files at once: each file is opened for reading and closed again at
// once, and the open file tells its kind and size.
//
// Promises:
// - Each name is opened relative to the given folder with read access, without blocking (a pipe
//   or device never hangs the probe), without following a final symbolic link and without making
//   a terminal the controlling one; a name may also be a whole path. Nothing is read or changed.
// - The answer for each name is the one a plain open(), fstat() and close() would give: the open's
//   error, else the fstat's error, else the kind and the size of what opened.
// - Probes go to the kernel in batches through an io_uring of the calling thread when the kernel
//   offers one (one ring per thread, made on first use), which spares most of the system calls;
//   otherwise, and when asked, they are made one by one. At most kProbeBatch files of one call
//   are open at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace roro::platform {

struct FileProbe {
  int open_error = 0;  // errno of the open; 0 when it opened
  int stat_error = 0;  // errno of the fstat of what opened; 0 when it answered
  bool regular = false;
  std::uint64_t size = 0;  // regular files only
};

// Few enough that the threads of a scan never hold many descriptors at once.
inline constexpr std::size_t kProbeBatch = 16;

enum class ProbeWay { batched, one_by_one };

// Probes names[i] into probes[i]; the spans have the same length. `folder` is an open folder or
// AT_FDCWD.
void probe_files_at(int folder, std::span<const char *const> names, std::span<FileProbe> probes,
                    ProbeWay way = ProbeWay::batched);

}  // namespace roro::platform
