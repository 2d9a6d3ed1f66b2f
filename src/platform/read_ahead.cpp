/*
 * Two threads and the caller share a queue of reads under one mutex. A read is queued with its
 * offset fixed, marked begun by one thread, made with the mutex released, given its outcome and
 * removed by the caller from the front.
 */
#include "platform/read_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace roro::platform {

ReadAhead::ReadAhead(const FileDescriptor &file) : file_(file) {
  // A descriptor that cannot seek fails at its first read instead.
  const off_t at = ::lseek(file.get(), 0, SEEK_CUR);
  next_offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  for (auto &thread : threads_) thread = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a thread about to wait cannot miss the wake-up.
    stopping_ = true;
  }
  work_.notify_all();
  for (auto &thread : threads_) thread.join();
}

void ReadAhead::start(std::span<std::uint8_t> into) {
  {
    std::lock_guard lock(mutex_);
    reads_.push_back(Read{into, next_offset_, false, std::nullopt});
    // Advances by the buffer's size, before the result is known: 4,096-byte buffers from offset
    // 100 read at 100 and 4,196.
    next_offset_ += into.size();
  }
  work_.notify_one();
}

Result<std::size_t> ReadAhead::finish() {
  std::unique_lock lock(mutex_);
  if (reads_.empty()) return std::size_t{0};
  answered_.wait(lock, [this] { return reads_.front().outcome.has_value(); });
  Read read = std::move(reads_.front());
  reads_.pop_front();
  if (ended_) return std::size_t{0};
  if (*read.outcome && **read.outcome < read.into.size()) ended_ = true;
  return std::move(*read.outcome);
}

void ReadAhead::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto waiting = reads_.end();
    work_.wait(lock, [&] {
      waiting = std::find_if(reads_.begin(), reads_.end(), [](const Read &read) { return !read.begun; });
      return waiting != reads_.end() || stopping_;
    });
    // Reached only when stopping with no read left to begin.
    if (waiting == reads_.end()) return;
    // Adding at the back keeps it where it is, and only an answered read leaves the front.
    Read &read = *waiting;
    read.begun = true;
    lock.unlock();
    auto outcome = read_some_at(file_, read.into, read.offset);
    lock.lock();
    read.outcome.emplace(std::move(outcome));
    answered_.notify_one();
  }
}

}  // namespace roro::platform
