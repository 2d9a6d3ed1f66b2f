// Reading a file one block ahead of its reader: a thread of the reader's own performs each read
// that start() asks for while the caller works on the block before it, and finish() waits for that
// read's end. One read is in flight at a time; reads follow the file's own offset, in order.
//
// The caller keeps the file open and the buffer given to start() untouched until finish() has
// returned. Dropping the reader waits for a read in flight to end, then ends the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  // Starts one read of up to into.size() bytes; a read still in flight is waited for first and its
  // outcome dropped.
  void start(std::span<std::uint8_t> into);
  // The bytes the read started last put into its buffer (0 at the end of the file), or the OS
  // error text. Without a read started: 0.
  Result<std::size_t> finish();

 private:
  void run();

  const FileDescriptor &file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<std::uint8_t> into_;
  bool requested_ = false;
  bool stopping_ = false;
  std::optional<Result<std::size_t>> outcome_;
  std::thread thread_;
};

}  // namespace roro::platform
