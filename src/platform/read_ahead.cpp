#include "platform/read_ahead.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace roro::platform {
namespace {

Result<std::size_t> read_once(int fd, std::span<std::uint8_t> into) {
  while (true) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

}  // namespace

ReadAhead::ReadAhead(const FileDescriptor &file) : fd_(file.get()), thread_([this] { run(); }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::start(std::span<std::uint8_t> into) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !requested_; });
    into_ = into;
    outcome_.reset();
    requested_ = true;
  }
  changed_.notify_all();
}

Result<std::size_t> ReadAhead::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !requested_; });
  if (!outcome_) return std::size_t{0};
  auto outcome = std::move(*outcome_);
  outcome_.reset();
  return outcome;
}

void ReadAhead::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return requested_ || stopping_; });
    if (!requested_) return;
    auto into = into_;
    lock.unlock();
    auto outcome = read_once(fd_, into);
    lock.lock();
    outcome_.emplace(std::move(outcome));
    requested_ = false;
    changed_.notify_all();
  }
}

}  // namespace roro::platform
