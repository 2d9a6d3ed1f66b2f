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

  // Probes up to kProbeBatch names. What the kernel refuses to take is probed one by one, and the
  // ring is then given up.
  void probe_batch(int folder, std::span<const char *const> names, std::span<FileProbe> probes) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      io_uring_sqe *open = ::io_uring_get_sqe(&ring_);
      ::io_uring_prep_openat(open, folder, names[i], kProbeFlags, 0);
      ::io_uring_sqe_set_data64(open, i);
    }
    std::array<int, kProbeBatch> opened{};
    const std::size_t taken = submit(names.size());
    collect(taken, [&](const io_uring_cqe &done) {
      const std::size_t i = done.user_data;
      probes[i] = {};
      opened[i] = done.res;
      if (done.res < 0) probes[i].open_error = -done.res;
    });
    for (std::size_t i = taken; i < names.size(); ++i) probe_one(folder, names[i], probes[i]);

    const bool refused = taken < names.size();  // its requests left in the ring: no more room
    std::array<int, kProbeBatch> to_close{};
    std::size_t closes = 0;
    for (std::size_t i = 0; i < taken; ++i) {
      if (opened[i] < 0) continue;
      look_at_opened(opened[i], probes[i]);
      if (!refused) ::io_uring_prep_close(::io_uring_get_sqe(&ring_), opened[i]);
      to_close[closes++] = opened[i];
    }
    const std::size_t closed = refused ? 0 : submit(closes);
    collect(closed, [](const io_uring_cqe &) {});  // a failed close loses nothing of a probe
    for (std::size_t i = closed; i < closes; ++i) ::close(to_close[i]);
    if (refused || closed < closes) give_up();
  }

 private:
  // Hands the prepared requests to the kernel, which takes them in the order prepared; returns how
  // many it took. Those it refused are never handed over again: the ring is given up after them.
  std::size_t submit(std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
      const int submitted = ::io_uring_submit(&ring_);
      if (submitted > 0) {
        taken += static_cast<std::size_t>(submitted);
      } else if (submitted != -EINTR) {
        break;
      }
    }
    return taken;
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

  void give_up() {
    ready_ = false;
    ::io_uring_queue_exit(&ring_);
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
      ring.probe_batch(folder, names.subspan(done, batch), probes.subspan(done, batch));
      done += batch;
    }
  }
  for (; done < count; ++done) probe_one(folder, names[done], probes[done]);
}

}  // namespace roro::platform
