#include "platform/read_ahead.hpp"

#include <utility>

namespace roro::platform {

ReadAhead::ReadAhead(const FileDescriptor &file) : file_(file), thread_([this] { run(); }) {}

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
    auto outcome = read_some(file_, into);
    lock.lock();
    outcome_.emplace(std::move(outcome));
    requested_ = false;
    changed_.notify_all();
  }
}

}  // namespace roro::platform
