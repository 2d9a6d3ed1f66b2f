#include "platform/file_probes.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace roro::platform {
namespace {

// O_NONBLOCK: a pipe or device that took a file's place must not hang the probe in open().
constexpr int kProbeFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// What the opened file tells of itself.
void look_at_opened(int fd, FileProbe &probe) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    probe.stat_error = errno;
    return;
  }
  probe.regular = S_ISREG(info.st_mode);
  if (probe.regular) probe.size = static_cast<std::uint64_t>(info.st_size);
}

void probe_one(int folder, const char *name, FileProbe &probe) {
  probe = {};
  const int fd = ::openat(folder, name, kProbeFlags);
  if (fd < 0) {
    probe.open_error = errno;
    return;
  }
  look_at_opened(fd, probe);
  ::close(fd);
}

// One thread's ring: a batch of opens goes to the kernel in one call (the kernel makes each open
// as the plain call would, on this thread's behalf), then the opened files are looked at and
// closed in one more call.
class ProbeRing {
 public:
  ProbeRing() { ready_ = ::io_uring_queue_init(kProbeBatch, &ring_, 0) == 0; }
  ~ProbeRing() {
    if (ready_) ::io_uring_queue_exit(&ring_);
  }
  ProbeRing(const ProbeRing &) = delete;
  ProbeRing &operator=(const ProbeRing &) = delete;

  bool ready() const { return ready_; }

  // Probes up to kProbeBatch names. False when the ring failed before any open was handed over,
  // so the caller can probe them one by one instead.
  bool probe_batch(int folder, std::span<const char *const> names, std::span<FileProbe> probes) {
    std::array<int, kProbeBatch> opened{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      io_uring_sqe *open = ::io_uring_get_sqe(&ring_);
      ::io_uring_prep_openat(open, folder, names[i], kProbeFlags, 0);
      ::io_uring_sqe_set_data64(open, i);
    }
    if (!submit_all()) return false;
    collect(names.size(), [&](const io_uring_cqe &done) {
      const std::size_t i = done.user_data;
      probes[i] = {};
      opened[i] = done.res;
      if (done.res < 0) probes[i].open_error = -done.res;
    });
    std::size_t closes = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (opened[i] < 0) continue;
      look_at_opened(opened[i], probes[i]);
      ::io_uring_prep_close(::io_uring_get_sqe(&ring_), opened[i]);
      ++closes;
    }
    if (closes == 0) return true;
    if (!submit_all()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (opened[i] >= 0) ::close(opened[i]);
      }
      return true;
    }
    collect(closes, [](const io_uring_cqe &) {});  // a failed close loses nothing of a probe
    return true;
  }

 private:
  // Hands every prepared request to the kernel. The kernel takes a batch this small for the
  // ring's size whole or refuses it before taking any request; a ring that refuses is no longer
  // used.
  bool submit_all() {
    while (::io_uring_sq_ready(&ring_) > 0) {
      const int submitted = ::io_uring_submit(&ring_);
      if (submitted >= 0 || submitted == -EINTR) continue;
      ready_ = false;
      ::io_uring_queue_exit(&ring_);
      return false;
    }
    return true;
  }

  template <typename OnDone>
  void collect(std::size_t count, OnDone on_done) {
    while (count > 0) {
      io_uring_cqe *done = nullptr;
      const int waited = ::io_uring_wait_cqe(&ring_, &done);
      if (waited == -EINTR || waited == -EAGAIN || waited == -EBUSY) continue;
      if (waited < 0) std::abort();  // the ring itself is broken: the opened files are unknown
      on_done(*done);
      ::io_uring_cqe_seen(&ring_, done);
      --count;
    }
  }

  io_uring ring_{};
  bool ready_ = false;
};

ProbeRing &thread_ring() {
  thread_local ProbeRing ring;
  return ring;
}

}  // namespace

void probe_files_at(int folder, std::span<const char *const> names, std::span<FileProbe> probes, ProbeWay way) {
  const std::size_t count = std::min(names.size(), probes.size());
  std::size_t done = 0;
  if (way == ProbeWay::batched && count > 1) {
    ProbeRing &ring = thread_ring();
    while (done < count && ring.ready()) {
      const std::size_t batch = std::min(kProbeBatch, count - done);
      if (!ring.probe_batch(folder, names.subspan(done, batch), probes.subspan(done, batch))) break;
      done += batch;
    }
  }
  for (; done < count; ++done) probe_one(folder, names[done], probes[done]);
}

}  // namespace roro::platform
