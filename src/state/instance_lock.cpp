/*
 * Lets one process at a time hold a data folder, through an exclusive lock on a file inside it.
 * The object owns the descriptor, with -1 meaning it owns none, and closing the descriptor
 * releases the lock. The caller must therefore keep the object alive for as long as it needs the
 * folder.
 */
#include "state/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace roro::state {

InstanceLock::InstanceLock(InstanceLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock &InstanceLock::operator=(InstanceLock &&other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path &app_data) {
  std::error_code error;
  std::filesystem::create_directories(app_data, error);
  if (error) return fail(error.message());
  const auto path = app_data / std::string(kInstanceLockName);
  // Close-on-exec keeps a launched program from inheriting the descriptor, which would hold the
  // lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::system_category().message(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Kept aside because close may overwrite errno.
    int cause = errno;
    ::close(fd);
    // Another holder is an expected answer, so it returns an empty optional and not a failure.
    if (cause == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(std::system_category().message(cause));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

std::string instance_refused_text(const std::filesystem::path &app_data) {
  return "Rorozavari is already running for this profile (" + app_data.string() +
         ") but does not answer. Close the other Rorozavari window or end its process, then start Rorozavari again.";
}

}  // namespace roro::state
