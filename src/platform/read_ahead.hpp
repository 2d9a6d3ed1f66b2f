// Reading a file ahead of its reader: threads of the reader's own perform the reads that start()
// asks for while the caller works on the blocks before them, and finish() waits for the oldest
// read not yet answered. Two reads run at once, each on a thread of its own: copying out of the
// page cache can be slower than hashing the bytes, and one thread alone would keep a hash waiting.
// The reads cover the file in the order they were started, one block after the other from the
// file's offset when the reader was made; the file's offset itself is left alone. A read that
// gives fewer bytes than its buffer holds ends the file for this reader: reads started after it
// are answered 0. A started read wakes one reader thread, and an answered one wakes the caller
// alone: with one condition for all, every change woke every thread, most of them for nothing.
//
// One caller starts and finishes the reads. It keeps the file open and each buffer given to
// start() untouched until finish() has answered its read. Dropping the reader waits until every
// read started has been made, then ends the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::platform {

class ReadAhead {
 public:
  explicit ReadAhead(const FileDescriptor &file);
  ~ReadAhead();
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  // Starts a read of up to into.size() bytes, the ones after those of the read started before.
  void start(std::span<std::uint8_t> into);
  // The bytes the oldest unanswered read put into its buffer (0 at the end of the file), or the
  // OS error text. Without a read started: 0.
  Result<std::size_t> finish();

 private:
  struct Read {
    std::span<std::uint8_t> into;
    std::uint64_t offset = 0;
    bool begun = false;
    std::optional<Result<std::size_t>> outcome;
  };

  void run();

  const FileDescriptor &file_;
  std::mutex mutex_;
  std::condition_variable work_;      // a read to begin, or the end: the reader threads wait here
  std::condition_variable answered_;  // a read answered: the caller waits here
  std::deque<Read> reads_;
  std::uint64_t next_offset_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread threads_[2];
};

}  // namespace roro::platform
