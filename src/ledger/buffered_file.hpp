// Writing a file through an 8,192-byte buffer, with every failure as a sentence.
//
// Bytes reach the file when the buffer fills, on flush(), and once more, silently, when the
// writer goes away. The system calls come through FileCalls so that tests can make a write or a
// sync fail; the program always uses system_file_calls().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::ledger {

// Each follows its system call's convention: -1 with errno set on failure.
struct FileCalls {
  ssize_t (*write)(int fd, const void *bytes, std::size_t count);
  int (*fsync)(int fd);
};
const FileCalls &system_file_calls();

inline constexpr std::size_t kWriteBufferSize = 8192;

class BufferedFile {
 public:
  BufferedFile(platform::FileDescriptor file, const FileCalls &calls);
  ~BufferedFile();  // a last flush, whose failure is ignored
  BufferedFile(BufferedFile &&) noexcept = default;
  BufferedFile &operator=(BufferedFile &&) = delete;
  BufferedFile(const BufferedFile &) = delete;
  BufferedFile &operator=(const BufferedFile &) = delete;

  Status write(std::string_view bytes);
  Status flush();
  // Forces the file's data to disk; the buffer is not flushed first.
  Status sync();
  // Flushes and hands the file back; on failure the file stays here and closes with the writer.
  Result<platform::FileDescriptor> into_file();

 private:
  // Writes until everything is written or a call fails; `done` counts what was written.
  Status write_through(std::string_view bytes, std::size_t &done);

  platform::FileDescriptor file_;
  const FileCalls *calls_;
  std::string buffer_;
};

}  // namespace roro::ledger
